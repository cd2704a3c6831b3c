/*
 * Keeps secret bytes in a heap buffer of capacity_ + 1 bytes, with a NUL after the value. Every
 * buffer given up passes through adopt or clear, which wipe all capacity_ + 1 bytes before
 * deleting it. present_ tells an absent secret from an empty one.
 */
#include "kvt_secret.h"

#include "kvt_wipe.h"

#include <openssl/crypto.h>

#include <cstring>
#include <functional>
#include <new>
#include <utility>

kvt_secret::kvt_secret(const kvt_secret &other)
{
    if (other.present_) {
        assign(other.buf_, other.size_);
    }
}

kvt_secret::kvt_secret(kvt_secret &&other) noexcept
    : buf_(std::exchange(other.buf_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), present_(std::exchange(other.present_, false))
{
}

kvt_secret &kvt_secret::operator=(const kvt_secret &other)
{
    if (this != &other) {
        if (other.present_) {
            assign(other.buf_, other.size_);
        } else {
            clear();
        }
    }
    return *this;
}

kvt_secret &kvt_secret::operator=(kvt_secret &&other) noexcept
{
    if (this != &other) {
        // The current buffer is wiped and freed before the other's is taken; other is left absent
        // with no buffer.
        clear();
        buf_ = std::exchange(other.buf_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        present_ = std::exchange(other.present_, false);
    }
    return *this;
}

kvt_secret kvt_secret::take_text(char *text)
{
    return take_bytes(reinterpret_cast<unsigned char *>(text), text != nullptr ? std::strlen(text) : 0);
}

kvt_secret kvt_secret::take_bytes(unsigned char *data, size_t size)
{
    kvt_secret out;
    if (data != nullptr) {
        out.assign(data, size);
        // The caller's copy is wiped and released with OPENSSL_free, so data must come from the
        // library's allocator.
        kvt_wipe(data, size);
        OPENSSL_free(data);
    }
    return out;
}

// A buffer for capacity bytes and the NUL after them.
unsigned char *kvt_secret::allocate(size_t capacity)
{
    return static_cast<unsigned char *>(::operator new(capacity + 1));
}

void kvt_secret::adopt(unsigned char *fresh, size_t capacity) noexcept
{
    if (buf_ != nullptr) {
        kvt_wipe(buf_, capacity_ + 1);
        ::operator delete(buf_);
    }
    buf_ = fresh;
    capacity_ = capacity;
}

void kvt_secret::assign(const void *data, size_t size)
{
    // data may lie inside this secret's own buffer: it is copied before anything is wiped.
    if (buf_ != nullptr && size <= capacity_) {
        if (size > 0) {
            std::memmove(buf_, data, size);
        }
        // Wipes from the end of the new value through the NUL slot: with capacity 8 and size 3,
        // that is bytes 3 to 8.
        kvt_wipe(buf_ + size, capacity_ + 1 - size);
    } else {
        unsigned char *const fresh = allocate(size);
        if (size > 0) {
            std::memcpy(fresh, data, size);
        }
        fresh[size] = 0;
        adopt(fresh, size);
    }
    size_ = size;
    present_ = true;
}

void kvt_secret::regrow(size_t capacity)
{
    unsigned char *const fresh = allocate(capacity);
    if (size_ > 0) {
        std::memcpy(fresh, buf_, size_);
    }
    fresh[size_] = 0;
    adopt(fresh, capacity);
}

void kvt_secret::append(const void *data, size_t size)
{
    // Written as a subtraction so that size_ + size cannot overflow; it relies on size_ never
    // exceeding capacity_.
    if (buf_ == nullptr || size > capacity_ - size_) {
        // data may lie inside the value itself, which moves to the new buffer.
        const auto *p = static_cast<const unsigned char *>(data);
        // std::less gives a total order over pointers, where a raw comparison of unrelated
        // pointers is unspecified.
        const bool inside = buf_ != nullptr && std::less_equal<>()(buf_, p) && std::less<>()(p, buf_ + size_);
        const size_t offset = inside ? static_cast<size_t>(p - buf_) : 0;
        // Doubling keeps a run of push_back cheap; every buffer left behind is wiped.
        const size_t twice = capacity_ * 2;
        // With capacity 10 holding 10 bytes, appending 3 grows to 20; from capacity 0, appending 5
        // grows to exactly 5.
        regrow(twice > size_ + size ? twice : size_ + size);
        if (inside) {
            // regrow wiped and freed the old buffer, so an inside source is re-pointed at its
            // copy.
            data = buf_ + offset;
        }
    }
    if (size > 0) {
        std::memmove(buf_ + size_, data, size);
    }
    size_ += size;
    buf_[size_] = 0;
    present_ = true;
}

void kvt_secret::resize(size_t size)
{
    if (buf_ == nullptr || size > capacity_) {
        regrow(size);
    }
    if (size > size_) {
        // Growing from 2 to 5 bytes zeroes bytes 2 to 5, the new bytes and the NUL slot.
        std::memset(buf_ + size_, 0, size - size_ + 1);
    } else {
        kvt_wipe(buf_ + size, size_ - size + 1);
    }
    size_ = size;
    present_ = true;
}

void kvt_secret::reserve(size_t capacity)
{
    if (buf_ == nullptr || capacity > capacity_) {
        regrow(capacity);
    }
}

void kvt_secret::clear() noexcept
{
    if (buf_ != nullptr) {
        kvt_wipe(buf_, capacity_ + 1);
        ::operator delete(buf_);
    }
    buf_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    present_ = false;
}

bool kvt_secret::equals(const void *data, size_t size) const noexcept
{
    if (size != size_) {
        return false;
    }
    // CRYPTO_memcmp takes time independent of where the bytes differ; a zero size skips it, as
    // buf_ may be null.
    return size == 0 || CRYPTO_memcmp(buf_, data, size) == 0;
}
