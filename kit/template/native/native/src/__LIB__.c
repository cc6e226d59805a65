/* The native capability of __EID__: answers "greet" with a text. */
#include <stdlib.h>
#include <string.h>

#include "quarn/quarn_ext.h"

static const HostApi* host; /* kept from boot; valid until the process ends */

static char* copy(const char* s) {
  char* out = malloc(strlen(s) + 1);
  if (out) strcpy(out, s);
  return out;
}

QUARN_EXPORT uint32_t quarn_cap_abi_version(void) { return 1; }

/* Page script: ctx.getCapability("__EID__").greet({}). Answers an envelope. Calls may come
 * from several threads at once. */
QUARN_EXPORT char* quarn_cap_invoke(const char* cmd, const char* args_json) {
  (void)args_json;
  if (strcmp(cmd, "greet") == 0) return copy("{\"ok\":{\"text\":\"Hello from C\"}}");
  return copy("{\"err\":\"unknown command\"}");
}

QUARN_EXPORT void quarn_cap_free(char* s) { free(s); }

QUARN_EXPORT uint32_t quarn_ext_abi_version(void) { return QUARN_EXT_ABI_VERSION; }
QUARN_EXPORT int32_t quarn_ext_boot(const HostApi* api) {
  host = api;
  host->log(QUARN_LOG_INFO, "__EID__ booted");
  return 0;
}
QUARN_EXPORT void quarn_ext_halt(void) {}
