/*
 * A native capability for the event benchmark: `flood {"count":N}` starts a thread of its
 * own that publishes N messages on the subject "bench.flood" as fast as the host takes
 * them, payloads "0" to "N-1" in order, and answers {"ok":"started"} at once. A second
 * flood waits for the previous one to end first. `halt` waits for the thread.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarn/quarn_ext.h"

static const HostApi* g_api;
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_t g_thread;
static int g_running;
static long g_count;

static char* copy_text(const char* text) {
  size_t n = strlen(text);
  char* out = (char*)malloc(n + 1);
  if (out != NULL) memcpy(out, text, n + 1);
  return out;
}

static void* flood(void* unused) {
  char payload[32];
  long i;
  (void)unused;
  for (i = 0; i < g_count; ++i) {
    snprintf(payload, sizeof payload, "%ld", i);
    g_api->publish("bench.flood", payload);
  }
  return NULL;
}

QUARN_EXPORT uint32_t quarn_cap_abi_version(void) { return 1; }
QUARN_EXPORT uint32_t quarn_ext_abi_version(void) { return 1; }

QUARN_EXPORT int32_t quarn_ext_boot(const HostApi* api) {
  g_api = api;
  return 0;
}

QUARN_EXPORT void quarn_ext_halt(void) {
  pthread_mutex_lock(&g_mutex);
  if (g_running) pthread_join(g_thread, NULL);
  g_running = 0;
  pthread_mutex_unlock(&g_mutex);
}

QUARN_EXPORT void quarn_cap_free(char* s) { free(s); }

QUARN_EXPORT char* quarn_cap_invoke(const char* cmd, const char* args_json) {
  const char* at;
  long count;
  char* answer;
  if (strcmp(cmd, "flood") != 0) return copy_text("{\"err\":\"unknown command\"}");
  at = strstr(args_json, "\"count\":");
  count = at != NULL ? strtol(at + 8, NULL, 10) : 0;
  if (count <= 0) return copy_text("{\"err\":\"flood: count must be a positive number\"}");
  pthread_mutex_lock(&g_mutex);
  if (g_running) {
    /* The previous flood must have ended before another starts. */
    pthread_join(g_thread, NULL);
    g_running = 0;
  }
  g_count = count;
  if (pthread_create(&g_thread, NULL, flood, NULL) == 0) {
    g_running = 1;
    answer = copy_text("{\"ok\":\"started\"}");
  } else {
    answer = copy_text("{\"err\":\"flood: no thread\"}");
  }
  pthread_mutex_unlock(&g_mutex);
  return answer;
}
