#ifndef TORVEK_ENGINE_ABI_H
#define TORVEK_ENGINE_ABI_H
/* The boundary between the launcher (torvek-app) and the engine's native
   modules. Each module exports one C function, torvek_engine_module(), that
   answers a table of plain C functions over UTF-8 JSON texts. No C++ type
   and no exception crosses: every function catches its failures and answers
   them as JSON, so an older launcher can load a newer engine.

   The table only grows: `size` is its byte size as the module built it, and
   a launcher reads only the members that lie within it. `abi` changes when
   a member changes its meaning; a launcher refuses an `abi` it does not know.

   Texts a module answers are its own allocations; the launcher hands each one
   back through free_text exactly once. Texts the launcher passes in are read
   during the call only.

   Threads: request, operation, close and closed may be called from several
   threads at once on one handle; create and destroy are not concurrent with
   anything else on the same handle. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TORVEK_ENGINE_ABI 1

typedef struct torvek_engine_handle torvek_engine_handle;

/* The launcher's execution guard: NULL when game input may go ahead, else a
   UTF-8 refusal message that stays valid until the calling thread's next
   guard call. A refusal that only means "cannot observe right now, ask
   again" begins with TORVEK_ENGINE_GUARD_TRANSIENT; the module takes the
   prefix off and retries (an older module shows the text as it is). */
typedef const char* (*torvek_engine_guard)(void* context);
#define TORVEK_ENGINE_GUARD_TRANSIENT "[observation-unavailable] "

typedef struct torvek_engine_table {
    uint32_t abi;  /* TORVEK_ENGINE_ABI */
    uint32_t size; /* sizeof the table as the module built it */
    const char* name; /* "automation" or "web_controller" */

    /* The members below are set by the module that carries the controller
       and are NULL in the others. */

    /* {"actions": [...], "operations": [...]}; the module's own text, not freed. */
    const char* (*describe)(void);
    /* Creates a controller from the options object; NULL on failure, with
       the failure's text in *error (freed through free_text). */
    torvek_engine_handle* (*create)(const char* options_json, torvek_engine_guard guard, void* guard_context,
                                    char** error);
    /* {"result": envelope} or {"error": text}. */
    char* (*request)(torvek_engine_handle* handle, const char* action, const char* payload_json);
    /* One engine operation by name: {"result": value} or {"error": text}. */
    char* (*operation)(torvek_engine_handle* handle, const char* name, const char* argument_json);
    /* {"result": {"worker_stopped", "collector_stopped"}} or {"error": text}. */
    char* (*close)(torvek_engine_handle* handle, double timeout_seconds);
    int (*closed)(torvek_engine_handle* handle);
    void (*destroy)(torvek_engine_handle* handle);
    void (*free_text)(char* text);

    /* Added after the first release: a launcher reads the members below only
       when `size` covers them, and a module may leave them NULL. */

    /* The offline audit of the installed program. Options
       {"resources", "data_root", "frozen"}; answers {"result": record}, the
       record the self-test's result file holds, or {"error": text}. */
    char* (*self_test)(const char* options_json);
} torvek_engine_table;

typedef const torvek_engine_table* (*torvek_engine_module_entry)(void);

/* Marks the one symbol a module exports. */
#define TORVEK_ENGINE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif

#endif
