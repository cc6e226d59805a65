/*
 * home.c: the native half of the Demo Home extension (capability id "demo.home").
 *
 * The page half (src/index.jsx) reaches it in three ways:
 *   - capability commands (page script: ctx.getCapability("demo.home").<cmd>(args)):
 *       system    {"ok":{"sysname":..,"release":..,"machine":..,"uptime_s":..,"load1":..,"pid":..}}
 *       stats     {"ok":{"pings":<n>,"answers":<n>}}
 *       ask_page  hands <args> to our worker thread, which dispatches the page command
 *                 "demo.home.describe" and publishes the page's answer envelope on
 *                 "demo.home.answer"; answers {"ok":"queued"} at once
 *   - the bus: every message on "demo.home.ping" is answered on "demo.home.pong" with
 *     {"count":<pings so far>,"payload":<the ping's payload>}
 *   - the command hub: "demo.home.native.stats", registered at boot, answers like `stats`.
 *
 * Why a worker thread: capability commands run on the host's main thread, and that thread
 * is the one that carries the page's reply back. Waiting there for the page could never
 * end, so the host refuses such a dispatch; a thread of our own may wait.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "quarn/quarn_ext.h"

static const HostApi* g_host; /* set in boot; valid until the process ends */

/* State shared by the host's threads and the worker. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static long g_pings, g_answers;
static char* g_request; /* arguments for the next page call, or NULL */
static int g_worker_started, g_quit;
static pthread_t g_worker;

/* ---- strings for the host: malloc'ed here, released by quarn_cap_free ---- */

static char* printf_alloc(const char* fmt, ...) {
  va_list a, b;
  char* out;
  int n;
  va_start(a, fmt);
  va_copy(b, a);
  n = vsnprintf(NULL, 0, fmt, a);
  va_end(a);
  out = n < 0 ? NULL : malloc((size_t)n + 1);
  if (out) vsnprintf(out, (size_t)n + 1, fmt, b);
  va_end(b);
  return out;
}

/* A JSON string literal for text the system gives us (host names may hold anything). */
static void json_string(char* out, size_t cap, const char* text) {
  size_t o = 0;
  const unsigned char* p;
  if (cap < 3) return;
  out[o++] = '"';
  for (p = (const unsigned char*)text; *p && o + 8 < cap; ++p) {
    if (*p == '"' || *p == '\\') {
      out[o++] = '\\';
      out[o++] = (char)*p;
    } else if (*p < 0x20) {
      o += (size_t)snprintf(out + o, cap - o, "\\u%04x", *p);
    } else {
      out[o++] = (char)*p;
    }
  }
  out[o++] = '"';
  out[o] = '\0';
}

static char* stats_envelope(void) {
  long pings, answers;
  pthread_mutex_lock(&g_lock);
  pings = g_pings;
  answers = g_answers;
  pthread_mutex_unlock(&g_lock);
  return printf_alloc("{\"ok\":{\"pings\":%ld,\"answers\":%ld}}", pings, answers);
}

static char* system_envelope(void) {
  struct utsname u;
  struct sysinfo si;
  char sysname[160], release[160], machine[160];
  if (uname(&u) != 0 || sysinfo(&si) != 0) return printf_alloc("{\"err\":\"system information unavailable\"}");
  json_string(sysname, sizeof sysname, u.sysname);
  json_string(release, sizeof release, u.release);
  json_string(machine, sizeof machine, u.machine);
  return printf_alloc(
      "{\"ok\":{\"sysname\":%s,\"release\":%s,\"machine\":%s,\"uptime_s\":%ld,\"load1\":%.2f,"
      "\"pid\":%ld}}",
      sysname, release, machine, (long)si.uptime, si.loads[0] / 65536.0, (long)getpid());
}

static char* queue_page_request(const char* args_json) {
  size_t n = strlen(args_json);
  char* copy = malloc(n + 1);
  int queued = 0;
  if (!copy) return NULL;
  memcpy(copy, args_json, n + 1);
  pthread_mutex_lock(&g_lock);
  if (g_worker_started && !g_quit && g_request == NULL) {
    g_request = copy;
    queued = 1;
    pthread_cond_signal(&g_changed);
  }
  pthread_mutex_unlock(&g_lock);
  if (queued) return printf_alloc("{\"ok\":\"queued\"}");
  free(copy);
  return printf_alloc("{\"err\":\"a page request is already under way\"}");
}

/* ---- required exports ---- */

QUARN_EXPORT uint32_t quarn_cap_abi_version(void) { return 1; }

QUARN_EXPORT char* quarn_cap_invoke(const char* cmd, const char* args_json) {
  if (strcmp(cmd, "system") == 0) return system_envelope();
  if (strcmp(cmd, "stats") == 0) return stats_envelope();
  if (strcmp(cmd, "ask_page") == 0) return queue_page_request(args_json);
  return printf_alloc("{\"err\":\"demo.home: unknown command\"}");
}

QUARN_EXPORT void quarn_cap_free(char* s) { free(s); }

/* ---- bus and command hub callbacks ---- */

static void on_ping(const char* payload_json, void* unused) {
  long count;
  char* pong;
  (void)unused;
  pthread_mutex_lock(&g_lock);
  count = ++g_pings;
  pthread_mutex_unlock(&g_lock);
  /* The payload is the JSON text the publisher sent; the page always sends JSON. */
  pong = printf_alloc("{\"count\":%ld,\"payload\":%s}", count,
                      payload_json && *payload_json ? payload_json : "null");
  if (pong) g_host->publish("demo.home.pong", pong);
  free(pong);
}

static char* native_stats_command(const char* args_json, void* unused) {
  (void)args_json;
  (void)unused;
  return stats_envelope();
}

/* ---- the worker: the one place that waits for page script ---- */

static void* worker_main(void* unused) {
  (void)unused;
  for (;;) {
    char* args;
    char* envelope;
    pthread_mutex_lock(&g_lock);
    while (!g_quit && g_request == NULL) pthread_cond_wait(&g_changed, &g_lock);
    if (g_quit) {
      pthread_mutex_unlock(&g_lock);
      return NULL;
    }
    args = g_request;
    g_request = NULL;
    pthread_mutex_unlock(&g_lock);

    envelope = g_host->cmd_dispatch("demo.home.describe", args);
    free(args);
    /* Counted before the answer is published, so that whoever sees the answer also
       sees it in the stats. */
    pthread_mutex_lock(&g_lock);
    g_answers++;
    pthread_mutex_unlock(&g_lock);
    if (envelope) {
      g_host->publish("demo.home.answer", envelope);
      g_host->free(envelope);
    }
  }
}

/* ---- lifecycle ---- */

QUARN_EXPORT uint32_t quarn_ext_abi_version(void) { return QUARN_EXT_ABI_VERSION; }

QUARN_EXPORT int32_t quarn_ext_boot(const HostApi* host) {
  int started;
  if (host->abi_version != QUARN_EXT_ABI_VERSION) return 1;
  g_host = host;
  if (host->cmd_register("demo.home.native.stats", native_stats_command, NULL) == 0)
    host->log(QUARN_LOG_WARN, "demo.home: the command demo.home.native.stats is taken");
  if (host->subscribe("demo.home.ping", on_ping, NULL) == 0) return 2;
  started = pthread_create(&g_worker, NULL, worker_main, NULL) == 0;
  pthread_mutex_lock(&g_lock);
  g_worker_started = started;
  pthread_mutex_unlock(&g_lock);
  if (!started) return 3;
  host->log(QUARN_LOG_INFO, "demo.home: native half booted");
  return 0;
}

QUARN_EXPORT void quarn_ext_halt(void) {
  int joinable;
  pthread_mutex_lock(&g_lock);
  g_quit = 1;
  joinable = g_worker_started;
  g_worker_started = 0;
  pthread_cond_signal(&g_changed);
  pthread_mutex_unlock(&g_lock);
  if (joinable) pthread_join(g_worker, NULL);
  free(g_request);
  g_request = NULL;
}
