/*
 * The sequence every SSF entry point shares (see ssf_api_call.h).
 */
#include "ssf_api_call.h"

#include <system_error>

#include "ssf_init.h"
#include "trace_log.h"

namespace
{

/* The ERROR record of an output address that is NULL. */
SsfResult refuse_null_output(const char *func, const void *data_address, const void *length_address)
{
    log_error("%s() : output address is NULL (data = %p, length = %p)", func, data_address, length_address);
    return SSF_API_UNKNOWN_SECTK_ERROR;
}

void reset_output(unsigned char **data, int32_t *length)
{
    *data = nullptr;
    *length = 0;
}

} // namespace

ApiCall::ApiCall(const char *func, EndLine end_line) : func_(func), end_line_(end_line)
{
    // With the setting off no lock is taken and locked_ stays false, so finish and the destructor
    // release nothing.
    if (!ssf_config_use_func_mutex()) {
        return;
    }
    try {
        ssf_api_mutex().lock();
        locked_ = true;
        log_debug("%s() : WaitForSingleObject() ok", "lock_mutex");
    } catch (const std::system_error &e) {
        log_error("%s() : %s() could not lock the API mutex: %s", "lock_mutex", func_, e.what());
        // A failed lock is only remembered here; every start function then returns
        // SSF_API_UNKNOWN_SECTK_ERROR before initialising anything.
        lock_failed_ = true;
    }
}

ApiCall::~ApiCall()
{
    // Covers a call that returns without finish; both steps are guarded by their flags, so after
    // finish they do nothing.
    end_batch();
    unlock();
}

template <typename Clear>
std::optional<int32_t> ApiCall::start_with(bool outputs, const void *data_address, const void *length_address,
                                           Clear clear)
{
    if (lock_failed_) {
        return finish(SSF_API_UNKNOWN_SECTK_ERROR);
    }
    // When initialization fails, the outputs are cleared only when both addresses were given,
    // since clear writes through them.
    if (init_lib() != 0) {
        if (outputs) {
            clear();
        }
        return finish(SSF_API_NO_SECURITY_TOOLKIT);
    }
    // Null output addresses are refused only after the initialization has run: with data given and
    // length NULL the result is 13 and *data is left untouched.
    if (!outputs) {
        return finish(refuse_null_output(func_, data_address, length_address));
    }
    clear();
    begin_batch();
    return std::nullopt;
}

std::optional<int32_t> ApiCall::start()
{
    return start_with(true, nullptr, nullptr, [] {});
}

std::optional<int32_t> ApiCall::start_lenient()
{
    if (lock_failed_) {
        return finish(SSF_API_UNKNOWN_SECTK_ERROR);
    }
    // The initialization result is ignored, so the call goes on even without a toolkit.
    init_lib();
    begin_batch();
    return std::nullopt;
}

std::optional<int32_t> ApiCall::start(unsigned char **data, int32_t *length, OutputReset reset)
{
    const bool outputs = data != nullptr && length != nullptr;
    if (reset == OutputReset::Late) {
        // Late passes a no-op clear, so the caller's values stay as they are until the entry point
        // writes its result.
        return start_with(outputs, data, length, [] {});
    }
    return start_with(outputs, data, length, [data, length] { reset_output(data, length); });
}

std::optional<int32_t> ApiCall::start(SigRcpSsfInfo **record)
{
    return start_with(record != nullptr, record, nullptr, [record] { *record = nullptr; });
}

SsfResult ApiCall::finish(SsfResult rc)
{
    // The batch is written while the mutex is still held, before the unlock that follows.
    end_batch();
    unlock();
    switch (end_line_) {
    case EndLine::Retcode:
        log_debug("%s() end, retcode = %d", func_, rc);
        break;
    case EndLine::RetCodeUnderscore:
        log_debug("%s() end, ret_code = %d", func_, rc);
        break;
    case EndLine::Envelope:
        log_debug("end SsfEnvelope = %d", rc);
        break;
    case EndLine::Insert:
        log_debug("end SsfINSSigRcpSsfInfo, rc = %d", rc);
        break;
    case EndLine::Delete:
        log_debug("end SsfDELSigRcpSsfInfo, rc = %d", rc);
        break;
    case EndLine::DeleteList:
        log_debug("end SsfDELSigRcpSsfInfoList, rc = %d", rc);
        break;
    case EndLine::None:
        break;
    }
    return rc;
}

void ApiCall::begin_batch()
{
    log_batch_begin();
    batched_ = true;
}

void ApiCall::end_batch()
{
    if (batched_) {
        // The flag drops before the write, so a later call from the destructor cannot write the
        // batch twice.
        batched_ = false;
        log_batch_end();
    }
}

void ApiCall::unlock()
{
    if (locked_) {
        locked_ = false;
        ssf_api_mutex().unlock();
    }
}
