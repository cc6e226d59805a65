/*
 * quarn_ext.h: the interface between a Quarn host and a native capability library.
 *
 * A native capability is a shared library that an extension ships under
 * native/<platform dir>/<lib><suffix> and declares in its meta.json:
 *
 *   "capabilities": { "provides": [ { "id": "acme.hello", "lib": "hello", "abi": 1 } ] }
 *
 * The host loads the library once per process (the window program at start-up, veldra-cli
 * for each command that needs it) and never unloads it while the process runs.
 * This header is plain C99 (also C11 and C++17, with -pedantic-errors); it needs nothing
 * but <stddef.h> and <stdint.h>.
 *
 * ---------------------------------------------------------------------------------------
 * Exports
 * ---------------------------------------------------------------------------------------
 * Required (a library missing one of them is not loaded):
 *   quarn_cap_abi_version  must return the `abi` the manifest declares.
 *   quarn_cap_invoke       answers page script's `capability_invoke`.
 *   quarn_cap_free         releases every string the library hands to the host.
 * Optional lifecycle (used only when all three are exported and quarn_ext_abi_version()
 * returns QUARN_EXT_ABI_VERSION; otherwise the capability loads without a lifecycle):
 *   quarn_ext_abi_version, quarn_ext_boot, quarn_ext_halt.
 *
 * Lifecycle, in order:
 *   0. Only libraries of extensions the user has enabled are loaded at all; a disabled
 *      extension's library is never opened, so none of its code (constructors included)
 *      runs, and its capabilities answer "capability `<id>` is not registered".
 *   1. quarn_cap_abi_version() and quarn_ext_abi_version() are called while the host loads
 *      libraries. They must only return a constant: calling into the host there deadlocks.
 *   2. Boot, on the host's start-up (main) thread, after the host bus and command hub exist:
 *      quarn_ext_boot_v2(api) when the library exports it and the host speaks version 2,
 *      else quarn_ext_boot(api). It runs once for each capability id the library is loaded
 *      under: a library that an extension declares under two ids (or two extensions
 *      declare) is booted twice, each time with a table of its own. A capability whose id a
 *      later declaration took over is not booted (the host logs a warning naming both
 *      extensions). Boot is the only time cmd_register is accepted.
 *      Return 0 for success. Any other value is logged as a failure code, and nothing else
 *      follows from it: the capability stays invocable and will still be halted, and
 *      whatever the boot subscribed or registered before it failed stays in place (remove
 *      it yourself before returning non-zero if you want it gone).
 *   3. quarn_cap_invoke(), bus callbacks and command handlers may run from then on, on any
 *      thread, concurrently: guard your own state.
 *   4. quarn_ext_halt() runs once for every boot above (so twice for a library booted
 *      twice), when the host tears its capability host down: veldra-cli does that at the
 *      end of every command it runs, so there the whole load, boot, call, halt sequence
 *      happens once per command; the window program never tears it down and ends the
 *      process without calling halt. Subscriptions and registered commands survive halt:
 *      stop your threads and make callbacks harmless.
 *
 * Strings: every string crossing this interface is NUL-terminated UTF-8. Strings you pass
 * to a HostApi entry are read during the call only; invalid UTF-8 there is replaced with
 * U+FFFD. Envelopes you return must be valid UTF-8: an invalid reply is turned into an
 * error. Strings the host passes to you (arguments, payloads) are valid only during the
 * call: copy what you keep.
 *
 * Envelopes: quarn_cap_invoke and command handlers answer with the JSON text of an object
 * holding either "ok" (any JSON value) or "err" (a message string), e.g.
 *   {"ok":{"greeting":"hi"}}      {"err":"unknown command `frob`"}
 *
 * Locks: the host never holds a lock of its own while it runs your code (invoke, boot,
 * halt, bus callbacks, command handlers), so you may call every HostApi entry from there.
 *
 * Ownership: a command registration belongs to the library that made it (inside its boot)
 * and a page registration to page script; cmd_unregister removes only the caller's own and
 * refuses anyone else's with a warning. The host tells the calling library by the address
 * the call returns to, so call cmd_unregister from your library's own code.
 *
 * Versions: a version-2 library exports quarn_ext_boot_v2 besides the version-1 lifecycle
 * trio, and its quarn_ext_abi_version still returns 1. A version-2 host calls
 * quarn_ext_boot_v2; a version-1 host knows nothing of it and calls quarn_ext_boot, where
 * the library can say what it misses, e.g.
 *   api->log(QUARN_LOG_ERROR, "needs a newer host for quarn.storage"); return 1;
 * Rules for growing the interface, which every later host keeps:
 *   - Nothing in HostApi or any published service table ever moves or changes meaning.
 *   - QuarnHostApiV2 and service tables only grow at their end. Each starts (after the
 *     version-1 part, for QuarnHostApiV2) with `size`, the byte size of the table the host
 *     actually filled in: before using a field added later, check QUARN_HAS_FIELD.
 *   - New host functions come as services: get_service(id, version) answers a table for
 *     any version up to the one the host implements, or NULL. A change that is not purely
 *     additive gets a new version number (and a new table type); ids are never reused.
 *
 * Threads and the command hub (changed in 0.2.0): page-script calls run one at a time on
 * the host's command thread, never on the window's main thread. quarn_cap_invoke, and bus
 * callbacks for page-script publishes, therefore run on the command thread (before 0.2.0
 * they ran on the main thread). Page-script command handlers are answered by the page
 * through the main thread, which stays free while a command runs: a cmd_dispatch to a
 * page-registered command waits for that answer (up to 30 seconds) from any thread, the
 * command thread included; only a dispatch made on the main thread itself (boot and
 * loading run there) is refused at once with an "err" envelope. None of the example
 * libraries relies on running on the main thread.
 */
#ifndef QUARN_EXT_H
#define QUARN_EXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lifecycle ABI version (what quarn_ext_abi_version must return, also for version-2
 * libraries: version 2 is announced by exporting quarn_ext_boot_v2). */
#define QUARN_EXT_ABI_VERSION 1u

/* Log levels for HostApi.log. Any other value writes at info level. */
#define QUARN_LOG_INFO 2u
#define QUARN_LOG_WARN 3u
#define QUARN_LOG_ERROR 4u

#if defined(_WIN32)
#define QUARN_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define QUARN_EXPORT __attribute__((visibility("default")))
#else
#define QUARN_EXPORT
#endif

/* A bus subscriber. payload_json is owned by the host and valid only during the call.
 * Called synchronously on the publishing thread: for a page-script publish, the host's
 * command thread (changed in 0.2.0: formerly the main thread). */
typedef void (*QuarnBusCallback)(const char* payload_json, void* user_data);

/* A command handler. args_json is owned by the host and valid only during the call.
 * Return an envelope allocated by your library (the host releases it with your
 * quarn_cap_free), or NULL for failure. Called synchronously on the dispatching thread. */
typedef char* (*QuarnCmdHandler)(const char* args_json, void* user_data);

/* The host function table handed to quarn_ext_boot. The host allocates one per booted
 * capability and never frees it: keep the pointer and call through it from any thread
 * until the process ends. Layout is fixed (80 bytes on 64-bit targets). */
typedef struct HostApi {
  /* QUARN_EXT_ABI_VERSION. Followed by 4 bytes of padding whose value is unspecified. */
  uint32_t abi_version;

  /* Your extension's id (empty if it holds a NUL). Valid until the process ends. */
  const char* eid;

  /* Thread: any. Writes "[ext-native] <message>" to the host log (NULL message: "<null>").
   * Level QUARN_LOG_WARN/QUARN_LOG_ERROR write at warn/error, every other value at info. */
  void (*log)(uint8_t level, const char* message);

  /* Thread: any. Publishes on the host bus. Runs every native subscriber of exactly that
   * subject synchronously before returning, then queues the page event. NULL or empty
   * subject: nothing happens. NULL payload: the empty string.
   * The page events wait in one queue of at most 64 MiB of payload (changed in 0.2.0):
   * while it is full, a publish from any thread but the window's main thread waits until
   * the page has taken the queued events (a few milliseconds, as long as the main thread
   * runs); a publish on the main thread is not sent to the page (a warning is logged at
   * most once a second naming the subject). While the main thread itself waits for other
   * threads (unsubscribe_wait, unregister_wait) or runs library code (boot, halt, a
   * callback, a function posted to it), it takes no events, so nobody waits for it: such
   * publishes are queued beyond the bound instead. Native subscribers are called either
   * way. */
  void (*publish)(const char* subject, const char* payload_json);

  /* Thread: any. Subscribes to one subject (exact, case-sensitive match; no wildcards).
   * Returns the subscription id, or 0 when refused (NULL/empty subject, no bus). The same
   * callback may subscribe several times; each subscription is called. */
  uint64_t (*subscribe)(const char* subject, QuarnBusCallback callback, void* user_data);

  /* Thread: any. Drops a subscription; 0 and unknown ids are ignored. Returns at once; no
   * new call of the callback starts after it returns, but a call already running on
   * another thread may still be under way (quarn.sync waits for it). Safe inside the
   * callback itself. */
  void (*unsubscribe)(uint64_t sub_id);

  /* Thread: ONLY the thread running quarn_ext_boot, and ONLY while it runs. Registers a
   * named command (exact, case-sensitive; one handler per name, whoever registered it).
   * Returns the registration id, or 0 when refused (name taken, NULL/empty name, called
   * outside boot, e.g. from a thread you started or from a callback, handler or invoke that
   * runs while you boot). Handlers live until unregistered. */
  uint64_t (*cmd_register)(const char* name, QuarnCmdHandler handler, void* user_data);

  /* Thread: any. Removes the handler with that registration id if your library registered
   * it; anyone else's is refused with a warning. Returns at once; no new call of the
   * handler starts after it returns (quarn.sync also waits for calls under way). */
  void (*cmd_unregister)(uint64_t reg_id);

  /* Thread: any, but see below. Calls a command by name (NULL args: the empty string) and
   * returns the handler's envelope, or {"err":"<message>"} when the call failed (no such
   * command, handler returned NULL, ...). Release the result with `free`, exactly once.
   * Returns NULL only if the envelope held a NUL character.
   * A command registered by page script is answered by the page through the host's main
   * thread: the call blocks up to 30 seconds (from quarn_cap_invoke and bus callbacks for
   * page publishes too: they run on the command thread since 0.2.0); made on the main
   * thread itself (inside quarn_ext_boot) it fails at once with an "err" envelope. Native
   * handlers run synchronously on the calling thread. */
  char* (*cmd_dispatch)(const char* name, const char* args_json);

  /* Thread: any. Releases a string returned by cmd_dispatch. NULL is ignored; any other
   * pointer (your own allocations, a string already released) is not allowed. */
  void (*free)(char* s);
} HostApi;

/* The table handed to quarn_ext_boot_v2: the version-1 table, unchanged, then what version 2
 * adds. The host allocates one per booted capability and never frees it. */
typedef struct QuarnHostApiV2 {
  HostApi v1;
  /* Byte size of the table the host filled in: at least sizeof(QuarnHostApiV2) as this
   * header defines it; later hosts may append fields (check QUARN_HAS_FIELD). */
  uint32_t size;
  /* Thread: any. The service table `id` in a version compatible with `version`, valid until
   * the process ends, or NULL when this host does not offer it (or not in that version). */
  const void* (*get_service)(const char* id, uint32_t version);
} QuarnHostApiV2;

/* True when `table` (a pointer to a table starting with a `size` field, or a
 * QuarnHostApiV2) was filled in far enough to hold `field`. */
#define QUARN_HAS_FIELD(table, type, field) \
  ((table)->size >= offsetof(type, field) + sizeof(((type*)0)->field))

/* "quarn.storage" version 1: the calling extension's own storage directory, the same files
 * page script reads and writes (text files, UTF-8). `api` must be the table your boot got:
 * it names the extension. rel_path is relative, '/'-separated, without "..". */
#define QUARN_SERVICE_STORAGE "quarn.storage"
typedef struct QuarnStorageV1 {
  uint32_t size;
  /* Thread: any. 0: *text is the file's content, or NULL when the file does not exist.
   * Non-zero: *text is an error message. Release *text with api->v1.free. */
  int32_t (*read)(const QuarnHostApiV2* api, const char* rel_path, char** text);
  /* Thread: any. Replaces the file (creating directories). 0: done, *error is NULL.
   * Non-zero: *error is a message to release with api->v1.free. `error` may be NULL. */
  int32_t (*write)(const QuarnHostApiV2* api, const char* rel_path, const char* content,
                   char** error);
} QuarnStorageV1;

/* "quarn.main_thread" version 1: runs functions on the window's main thread. Absent
 * (NULL) where there is no window, e.g. in veldra-cli. */
#define QUARN_SERVICE_MAIN_THREAD "quarn.main_thread"
typedef void (*QuarnMainThreadFn)(void* user_data);
typedef struct QuarnMainThreadV1 {
  uint32_t size;
  /* Thread: any. Queues fn(user_data) to run once on the main thread, after the call
   * returns, and answers 0; non-zero when it cannot be queued. Functions queued when the
   * program ends are not run. */
  int32_t (*post)(QuarnMainThreadFn fn, void* user_data);
} QuarnMainThreadV1;

/* "quarn.sync" version 1: removals that wait. HostApi's unsubscribe and cmd_unregister
 * return at once, and no new call of the callback or handler starts after they return, but
 * a call already under way on another thread may still be running. These two also wait
 * for such calls to return, so that your user_data can be freed right after. They never
 * wait for a call on the calling thread (calling them from inside the very callback is
 * fine: that call is yours to finish).
 * DEADLOCK RULE: never call them while holding a lock that the callback or handler takes;
 * the call you wait for would wait for you. */
#define QUARN_SERVICE_SYNC "quarn.sync"
typedef struct QuarnSyncV1 {
  uint32_t size;
  /* Thread: any. unsubscribe, then wait as above. */
  void (*unsubscribe_wait)(uint64_t sub_id);
  /* Thread: any. cmd_unregister (same ownership rule), then wait as above. */
  void (*cmd_unregister_wait)(uint64_t reg_id);
} QuarnSyncV1;

/* The layout is shared with separately built libraries: check it at compile time. */
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#if defined(__cplusplus)
#define QUARN_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QUARN_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define QUARN_STATIC_ASSERT(cond, name) typedef char quarn_static_assert_##name[(cond) ? 1 : -1]
#endif
QUARN_STATIC_ASSERT(sizeof(HostApi) == 80, host_api_size);
QUARN_STATIC_ASSERT(offsetof(HostApi, abi_version) == 0, abi_version_offset);
QUARN_STATIC_ASSERT(offsetof(HostApi, eid) == 8, eid_offset);
QUARN_STATIC_ASSERT(offsetof(HostApi, log) == 16, log_offset);
QUARN_STATIC_ASSERT(offsetof(HostApi, publish) == 24, publish_offset);
QUARN_STATIC_ASSERT(offsetof(HostApi, subscribe) == 32, subscribe_offset);
QUARN_STATIC_ASSERT(offsetof(HostApi, unsubscribe) == 40, unsubscribe_offset);
QUARN_STATIC_ASSERT(offsetof(HostApi, cmd_register) == 48, cmd_register_offset);
QUARN_STATIC_ASSERT(offsetof(HostApi, cmd_unregister) == 56, cmd_unregister_offset);
QUARN_STATIC_ASSERT(offsetof(HostApi, cmd_dispatch) == 64, cmd_dispatch_offset);
QUARN_STATIC_ASSERT(offsetof(HostApi, free) == 72, free_offset);
QUARN_STATIC_ASSERT(offsetof(QuarnHostApiV2, v1) == 0, v2_v1_offset);
QUARN_STATIC_ASSERT(offsetof(QuarnHostApiV2, size) == 80, v2_size_offset);
QUARN_STATIC_ASSERT(offsetof(QuarnHostApiV2, get_service) == 88, v2_get_service_offset);
QUARN_STATIC_ASSERT(sizeof(QuarnHostApiV2) == 96, v2_host_api_size);
QUARN_STATIC_ASSERT(offsetof(QuarnStorageV1, read) == 8, storage_read_offset);
QUARN_STATIC_ASSERT(offsetof(QuarnStorageV1, write) == 16, storage_write_offset);
QUARN_STATIC_ASSERT(sizeof(QuarnStorageV1) == 24, storage_size);
QUARN_STATIC_ASSERT(offsetof(QuarnMainThreadV1, post) == 8, main_thread_post_offset);
QUARN_STATIC_ASSERT(sizeof(QuarnMainThreadV1) == 16, main_thread_size);
QUARN_STATIC_ASSERT(offsetof(QuarnSyncV1, unsubscribe_wait) == 8, sync_unsubscribe_wait_offset);
QUARN_STATIC_ASSERT(offsetof(QuarnSyncV1, cmd_unregister_wait) == 16, sync_unregister_wait_offset);
QUARN_STATIC_ASSERT(sizeof(QuarnSyncV1) == 24, sync_size);
#undef QUARN_STATIC_ASSERT
#else
#error "quarn_ext.h: the HostApi layout is defined for 64-bit targets only"
#endif

/* Signatures of the exports, for libraries (which define them) and hosts (which look them
 * up by name). */
typedef uint32_t (*QuarnCapAbiVersionFn)(void);
typedef char* (*QuarnCapInvokeFn)(const char* cmd, const char* args_json);
typedef void (*QuarnCapFreeFn)(char* s);
typedef uint32_t (*QuarnExtAbiVersionFn)(void);
typedef int32_t (*QuarnExtBootFn)(const HostApi* api);
typedef void (*QuarnExtHaltFn)(void);
typedef int32_t (*QuarnExtBootV2Fn)(const QuarnHostApiV2* api);

#ifndef QUARN_HOST
/* Thread: host loading (main). Return the manifest's `abi`; do not call into the host. */
QUARN_EXPORT uint32_t quarn_cap_abi_version(void);
/* Thread: any, concurrently; page-script calls arrive on the host's command thread
 * (changed in 0.2.0: formerly the main thread), one at a time. cmd and
 * args_json (compact JSON, keys sorted) are valid during the call only. Return an envelope
 * allocated by your library, or NULL for failure. Catch your own failures: nothing may
 * unwind out of this function. */
QUARN_EXPORT char* quarn_cap_invoke(const char* cmd, const char* args_json);
/* Thread: any. Releases a string this library returned (invoke or command handler). */
QUARN_EXPORT void quarn_cap_free(char* s);
/* Thread: host loading (main). Return QUARN_EXT_ABI_VERSION; do not call into the host. */
QUARN_EXPORT uint32_t quarn_ext_abi_version(void);
/* Thread: main, once per capability id (see Lifecycle). `api` stays valid until the
 * process ends. 0 means success. Not called when quarn_ext_boot_v2 is and the host speaks
 * version 2. */
QUARN_EXPORT int32_t quarn_ext_boot(const HostApi* api);
/* Optional, version 2: called instead of quarn_ext_boot by hosts that speak version 2. */
QUARN_EXPORT int32_t quarn_ext_boot_v2(const QuarnHostApiV2* api);
/* Thread: the thread destroying the host; once per boot, or never (see Lifecycle). */
QUARN_EXPORT void quarn_ext_halt(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUARN_EXT_H */
