/*
 * ApiCall: one call of an SSF entry point (ssf.h), shared by the entry points of the operations
 * (ssf.cpp) and of the records and outputs (ssf_records.cpp). Each runs the same sequence: lock
 * the API mutex (while common:use_func_mutex is on), the toolkit's one-time initialization, the
 * check of the output addresses and their reset, then its own steps, the release of the mutex
 * exactly when this call locked it, and a debug end line with the code. Once initialised, the call
 * gathers its log lines in one batch (trace_log.h) that is written before the mutex is released.
 * Internal to the toolkit.
 */
#ifndef SSF_API_CALL_H
#define SSF_API_CALL_H

#include <cstdint>
#include <optional>

#include "ssf.h"
#include "ssf_call.h"
#include "ssf_result.h"

/* The end line each entry point writes. */
enum class EndLine { Retcode, RetCodeUnderscore, Envelope, Insert, Delete, DeleteList, None };

/* When an entry point clears the caller's output addresses. */
enum class OutputReset { Early, Late };

/*
 * One entry-point call: locks the API mutex while common:use_func_mutex is on and remembers
 * whether it did, so that it unlocks exactly then, also when the first initialization turns the
 * setting off meanwhile. The start functions run the prologue every entry point shares and give
 * the code to return when the call ends there, already finished with its end line. A call that
 * goes on opens the call's log batch, which finish writes before it releases the mutex; state()
 * is what the call remembers for its workers.
 */
class ApiCall
{
  public:
    explicit ApiCall(const char *func, EndLine end_line = EndLine::Retcode);
    ~ApiCall();
    ApiCall(const ApiCall &) = delete;
    ApiCall &operator=(const ApiCall &) = delete;

    /* What the call remembers for its workers. */
    SsfCall &state() { return state_; }

    /* The lock and the toolkit's initialization. */
    std::optional<int32_t> start();

    /* The lock; the toolkit is initialised when it can be, and the call goes on either way. */
    std::optional<int32_t> start_lenient();

    /*
     * The lock, the initialization and the caller's output addresses, which must both be given;
     * they are cleared at once (also when the initialization fails), or with OutputReset::Late left
     * as they are until the call has a result.
     */
    std::optional<int32_t> start(unsigned char **data, int32_t *length,
                                 OutputReset reset = OutputReset::Early);

    /* The lock, the initialization and the caller's address of a new record, cleared at once. */
    std::optional<int32_t> start(SigRcpSsfInfo **record);

    /* Writes the call's lines, releases the mutex (when this call locked it), writes the end line
     * and returns rc. */
    SsfResult finish(SsfResult rc);

  private:
    template <typename Clear>
    std::optional<int32_t> start_with(bool outputs, const void *data_address, const void *length_address,
                                      Clear clear);
    void begin_batch();
    void end_batch();
    void unlock();

    const char *func_;
    EndLine end_line_;
    bool locked_ = false;
    bool lock_failed_ = false;
    bool batched_ = false;
    SsfCall state_;
};

#endif /* SSF_API_CALL_H */
