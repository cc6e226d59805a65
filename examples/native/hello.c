/*
 * hello.c: a complete native capability, written against include/quarn/quarn_ext.h only.
 * Copy it to start your own.
 *
 * What it shows:
 *   - the three required exports and the lifecycle (boot/halt), in version 2: the host calls
 *     quarn_ext_boot_v2 with a QuarnHostApiV2 table; an older host calls quarn_ext_boot,
 *     which says what is missing and fails;
 *   - the storage service: the greeting count survives restarts in this extension's own
 *     storage (storages/example.hello/hello/state.json under the data root);
 *   - capability commands for page script (`capability_invoke`):
 *       greet     {"ok":{"greeting":"Hello from example.hello","calls":<n>,"total":<t>}},
 *                 t counting greetings over every run (kept in storage)
 *       echo      {"ok":<the arguments>}
 *       stats     {"ok":{"pings":<n>,"answers":<n>}}
 *       ask_page  queues <args> for the page command "example.page.ask" and answers
 *                 {"ok":"queued"} at once; the page's answer envelope is published later on
 *                 the bus subject "example.hello.answer"
 *   - a bus subscription: every message on "example.hello.ping" is counted and its payload
 *     published back on "example.hello.pong";
 *   - a command registered at boot for other extensions and page script:
 *       example.hello.version  {"ok":{"eid":"example.hello","version":"0.1.0","pings":<n>}}
 *   - dispatching to a page-registered command from a thread of its own: quarn_cap_invoke
 *     runs on the host's main thread, which is the thread that delivers the page's reply, so
 *     waiting for the page there could never succeed.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarn/quarn_ext.h"

#define HELLO_VERSION "0.1.0"

/* Everything below is shared between the host's threads and our worker: one mutex. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
static const HostApi* g_api; /* set once in boot, valid until the process ends */
static const QuarnHostApiV2* g_api2;
static const QuarnStorageV1* g_storage;
static long g_total; /* greetings over every run, loaded from storage at boot */
static long g_calls;
static long g_pings;
static long g_answers;
static char* g_pending_args; /* the next request for the page, or NULL */
static int g_stopping;
static int g_worker_running;
static pthread_t g_worker;

/* ---- strings handed to the host: allocated here, released by quarn_cap_free ---- */

static char* copy_text(const char* text) {
  size_t n = strlen(text);
  char* out = (char*)malloc(n + 1);
  if (out != NULL) memcpy(out, text, n + 1);
  return out;
}

/* printf into a new string. */
static char* format_text(const char* fmt, ...) {
  va_list args, again;
  int n;
  char* out;
  va_start(args, fmt);
  va_copy(again, args);
  n = vsnprintf(NULL, 0, fmt, args);
  va_end(args);
  out = n < 0 ? NULL : (char*)malloc((size_t)n + 1);
  if (out != NULL) vsnprintf(out, (size_t)n + 1, fmt, again);
  va_end(again);
  return out;
}

static char* wrap_ok(const char* json_value) {
  size_t n = strlen(json_value);
  char* out = (char*)malloc(n + 8);
  if (out == NULL) return NULL;
  memcpy(out, "{\"ok\":", 6);
  memcpy(out + 6, json_value, n);
  memcpy(out + 6 + n, "}", 2);
  return out;
}

QUARN_EXPORT void quarn_cap_free(char* s) { free(s); }

/* ---- storage: one small JSON file in this extension's own storage ---- */

#define STATE_FILE "hello/state.json"

static void save_state(const char* json) {
  char* error = NULL;
  if (g_storage->write(g_api2, STATE_FILE, json, &error) != 0) {
    char* line = format_text("example.hello: saving %s failed: %s", STATE_FILE,
                             error ? error : "?");
    g_api->log(QUARN_LOG_WARN, line ? line : "example.hello: saving state failed");
    free(line);
  }
  g_api->free(error); /* host strings go back through the host's free; NULL is fine */
}

static long load_total(void) {
  char* text = NULL;
  const char* at;
  long total = 0;
  if (g_storage->read(g_api2, STATE_FILE, &text) != 0) {
    g_api->log(QUARN_LOG_WARN, text ? text : "example.hello: reading state failed");
  } else if (text != NULL && (at = strstr(text, "\"total\":")) != NULL) {
    total = strtol(at + 8, NULL, 10);
  }
  g_api->free(text);
  return total;
}

/* ---- required exports ---- */

QUARN_EXPORT uint32_t quarn_cap_abi_version(void) { return 1; /* the manifest's "abi" */ }

QUARN_EXPORT char* quarn_cap_invoke(const char* cmd, const char* args_json) {
  long calls, pings, answers;
  pthread_mutex_lock(&g_mutex);
  calls = ++g_calls;
  pings = g_pings;
  answers = g_answers;
  pthread_mutex_unlock(&g_mutex);

  if (strcmp(cmd, "greet") == 0) {
    long total;
    char* state;
    /* Saved under our lock so that concurrent greetings store their counts in order (the
     * storage service only calls the file system, never back into us). */
    pthread_mutex_lock(&g_mutex);
    total = ++g_total;
    state = format_text("{\"total\":%ld}", total);
    if (state != NULL) save_state(state);
    pthread_mutex_unlock(&g_mutex);
    free(state);
    return format_text(
        "{\"ok\":{\"greeting\":\"Hello from %s\",\"calls\":%ld,\"total\":%ld}}",
        g_api ? g_api->eid : "example.hello", calls, total);
  }
  if (strcmp(cmd, "echo") == 0) return wrap_ok(args_json);
  if (strcmp(cmd, "stats") == 0) {
    return format_text("{\"ok\":{\"pings\":%ld,\"answers\":%ld}}", pings, answers);
  }
  if (strcmp(cmd, "ask_page") == 0) {
    /* Hand the request to our worker; never wait for page script on this thread. */
    char* copy = copy_text(args_json);
    int queued = 0;
    if (copy == NULL) return NULL;
    pthread_mutex_lock(&g_mutex);
    if (g_worker_running && g_pending_args == NULL) {
      g_pending_args = copy;
      queued = 1;
      pthread_cond_signal(&g_wake);
    }
    pthread_mutex_unlock(&g_mutex);
    if (!queued) {
      free(copy);
      return copy_text("{\"err\":\"busy: one page request at a time\"}");
    }
    return copy_text("{\"ok\":\"queued\"}");
  }
  /* Text put into an envelope must be valid JSON: we do not echo cmd, which would need
   * escaping. */
  return copy_text("{\"err\":\"unknown command\"}");
}

/* ---- bus subscriber: runs on the publishing thread, maybe the main thread ---- */

static void on_ping(const char* payload_json, void* user_data) {
  (void)user_data;
  pthread_mutex_lock(&g_mutex);
  g_pings++;
  pthread_mutex_unlock(&g_mutex);
  /* Host entries may be called from inside a callback: the host holds no lock here. */
  g_api->publish("example.hello.pong", payload_json);
}

/* ---- registered command: runs on the dispatching thread ---- */

static char* version_command(const char* args_json, void* user_data) {
  long pings;
  (void)args_json;
  (void)user_data;
  pthread_mutex_lock(&g_mutex);
  pings = g_pings;
  pthread_mutex_unlock(&g_mutex);
  return format_text("{\"ok\":{\"eid\":\"%s\",\"version\":\"" HELLO_VERSION "\",\"pings\":%ld}}",
                     g_api->eid, pings);
}

/* ---- our own thread: the right place to wait for page script ---- */

static void* worker(void* unused) {
  (void)unused;
  for (;;) {
    char* args;
    char* envelope;
    pthread_mutex_lock(&g_mutex);
    while (!g_stopping && g_pending_args == NULL) pthread_cond_wait(&g_wake, &g_mutex);
    if (g_stopping) {
      pthread_mutex_unlock(&g_mutex);
      return NULL;
    }
    args = g_pending_args;
    g_pending_args = NULL;
    pthread_mutex_unlock(&g_mutex);

    /* Blocks until the page replies (or the host gives up after 30 seconds). */
    envelope = g_api->cmd_dispatch("example.page.ask", args);
    free(args);
    if (envelope != NULL) {
      g_api->publish("example.hello.answer", envelope);
      g_api->free(envelope); /* host strings go back through the host's free */
    }
    pthread_mutex_lock(&g_mutex);
    g_answers++;
    pthread_mutex_unlock(&g_mutex);
  }
}

/* ---- lifecycle ---- */

QUARN_EXPORT uint32_t quarn_ext_abi_version(void) { return QUARN_EXT_ABI_VERSION; }

/* What a host that only speaks version 1 calls: we cannot work without storage. */
QUARN_EXPORT int32_t quarn_ext_boot(const HostApi* api) {
  api->log(QUARN_LOG_ERROR, "example.hello needs a newer host for " QUARN_SERVICE_STORAGE);
  return 5;
}

QUARN_EXPORT int32_t quarn_ext_boot_v2(const QuarnHostApiV2* api2) {
  const HostApi* api = &api2->v1;
  if (api->abi_version != QUARN_EXT_ABI_VERSION) return 2;
  /* Services are looked up by name and version; a field added to a table later is used
   * only when the host filled it in (QUARN_HAS_FIELD). */
  g_storage = (const QuarnStorageV1*)api2->get_service(QUARN_SERVICE_STORAGE, 1);
  if (g_storage == NULL || !QUARN_HAS_FIELD(g_storage, QuarnStorageV1, write)) {
    api->log(QUARN_LOG_ERROR, "example.hello needs a newer host for " QUARN_SERVICE_STORAGE);
    return 5;
  }
  g_api = api;
  g_api2 = api2;
  g_total = load_total();
  /* Commands can only be registered here, on this thread. */
  if (api->cmd_register("example.hello.version", version_command, NULL) == 0)
    api->log(QUARN_LOG_WARN, "example.hello: example.hello.version is taken");
  if (api->subscribe("example.hello.ping", on_ping, NULL) == 0) return 3;
  pthread_mutex_lock(&g_mutex);
  g_worker_running = pthread_create(&g_worker, NULL, worker, NULL) == 0;
  pthread_mutex_unlock(&g_mutex);
  if (!g_worker_running) return 4;
  api->log(QUARN_LOG_INFO, "example.hello booted");
  return 0;
}

QUARN_EXPORT void quarn_ext_halt(void) {
  /* Our subscription and command stay registered after halt: they only touch counters and
   * the host table, which remain valid. The worker is stopped and joined. A request it is
   * waiting on still ends within the host's time-out. */
  int running;
  pthread_mutex_lock(&g_mutex);
  g_stopping = 1;
  running = g_worker_running;
  g_worker_running = 0;
  pthread_cond_signal(&g_wake);
  pthread_mutex_unlock(&g_mutex);
  if (running) pthread_join(g_worker, NULL);
}
