/* A minimal version-2 library touching every type and macro of the public header. Only
 * compiled (syntax and layout checks), never linked. */
#include "quarn/quarn_ext.h"

#ifdef __cplusplus
extern "C" {
#endif

static const QuarnHostApiV2* g_api;

static void on_message(const char* payload_json, void* user_data) {
  (void)payload_json;
  (void)user_data;
}

static char* on_command(const char* args_json, void* user_data) {
  (void)args_json;
  (void)user_data;
  return 0;
}

static void on_main(void* user_data) { (void)user_data; }

QUARN_EXPORT uint32_t quarn_cap_abi_version(void) { return 1; }
QUARN_EXPORT char* quarn_cap_invoke(const char* cmd, const char* args_json) {
  (void)cmd;
  (void)args_json;
  return 0;
}
QUARN_EXPORT void quarn_cap_free(char* s) { (void)s; }
QUARN_EXPORT uint32_t quarn_ext_abi_version(void) { return QUARN_EXT_ABI_VERSION; }
QUARN_EXPORT int32_t quarn_ext_boot(const HostApi* api) {
  api->log(QUARN_LOG_ERROR, "needs a newer host for " QUARN_SERVICE_STORAGE);
  return 1;
}
QUARN_EXPORT int32_t quarn_ext_boot_v2(const QuarnHostApiV2* api) {
  const QuarnStorageV1* storage =
      (const QuarnStorageV1*)api->get_service(QUARN_SERVICE_STORAGE, 1);
  const QuarnSyncV1* sync = (const QuarnSyncV1*)api->get_service(QUARN_SERVICE_SYNC, 1);
  const QuarnMainThreadV1* main_thread =
      (const QuarnMainThreadV1*)api->get_service(QUARN_SERVICE_MAIN_THREAD, 1);
  uint64_t sub;
  g_api = api;
  if (!QUARN_HAS_FIELD(api, QuarnHostApiV2, get_service)) return 2;
  if (storage == 0 || sync == 0 || !QUARN_HAS_FIELD(storage, QuarnStorageV1, write)) return 3;
  sub = api->v1.subscribe("subject", on_message, 0);
  sync->unsubscribe_wait(sub);
  sync->cmd_unregister_wait(api->v1.cmd_register("name", on_command, 0));
  if (main_thread != 0) main_thread->post(on_main, 0);
  return storage->write(api, "a.json", "{}", 0);
}
QUARN_EXPORT void quarn_ext_halt(void) {}

#ifdef __cplusplus
}
#endif
