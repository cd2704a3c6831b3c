// The one home of secrets held as bytes or text: passwords, PINs, proxy and directory credentials,
// encrypted password texts, key bytes.
//
//   kvt_secret pin(typed);                     // present, NUL-terminated copy of typed
//   kvt_secret pw = kvt_secret::take_text(p);  // adopts a text of the crypto library's allocator
//   use(pin.c_str(), pin.size());
//
// A kvt_secret owns a buffer of its own and wipes it with kvt_wipe whenever the bytes leave it:
// when it dies, is cleared, is assigned, grows into a larger buffer, shrinks, or is moved from
// (the buffer moves with the value, so nothing is left behind). Copies are new secrets. No
// std::string or std::vector sits inside, so that no reallocation leaves an unwiped copy.
#ifndef KVT_SECRET_H
#define KVT_SECRET_H

#include <cstddef>
#include <string_view>

class kvt_secret
{
  public:
    kvt_secret() noexcept = default;
    // A present secret holding a copy of text.
    explicit kvt_secret(std::string_view text) { assign(text); }
    // A present secret holding a copy of size bytes at data (data may be null when size is 0).
    kvt_secret(const void *data, size_t size) { assign(data, size); }
    kvt_secret(const kvt_secret &other);
    kvt_secret(kvt_secret &&other) noexcept;
    kvt_secret &operator=(const kvt_secret &other);
    kvt_secret &operator=(kvt_secret &&other) noexcept;
    ~kvt_secret() { clear(); }

    // take_text returns a secret holding a copy of the NUL-terminated text, which came from the
    // crypto library's allocator (OPENSSL_malloc, OPENSSL_strdup) and is wiped and freed here;
    // an absent secret when text is null.
    static kvt_secret take_text(char *text);
    // take_bytes: the same for size bytes at data (absent when data is null).
    static kvt_secret take_bytes(unsigned char *data, size_t size);

    // Whether a value was given (an empty value is present too).
    bool present() const noexcept { return present_; }
    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    // The bytes, followed by a NUL; "" when nothing is held. Valid until the secret changes or dies.
    const char *c_str() const noexcept { return buf_ != nullptr ? reinterpret_cast<const char *>(buf_) : ""; }
    // The bytes for reading and writing in place; null when nothing was ever allocated.
    unsigned char *data() noexcept { return buf_; }
    const unsigned char *data() const noexcept { return buf_; }
    // The same bytes as chars (a text to fill in place, up to size()).
    char *chars() noexcept { return reinterpret_cast<char *>(buf_); }
    std::string_view view() const noexcept { return std::string_view(c_str(), size_); }

    // assign replaces the value with a copy of size bytes at data (or of text); the secret is present.
    void assign(const void *data, size_t size);
    void assign(std::string_view text) { assign(text.data(), text.size()); }
    // append adds size bytes at the end (a larger buffer takes them, the old one is wiped); present.
    void append(const void *data, size_t size);
    void append(std::string_view text) { append(text.data(), text.size()); }
    void push_back(char c) { append(&c, 1); }
    // resize makes the value size bytes long: new bytes are zero, dropped bytes are wiped; present.
    void resize(size_t size);
    // reserve makes room for capacity bytes, so that appends up to it keep the buffer.
    void reserve(size_t capacity);
    // clear wipes and frees the buffer; the secret is absent and empty.
    void clear() noexcept;

    // equals compares the value with size bytes at data in time that depends only on the sizes.
    bool equals(const void *data, size_t size) const noexcept;
    bool equals(std::string_view text) const noexcept { return equals(text.data(), text.size()); }
    bool operator==(const kvt_secret &other) const noexcept { return equals(other.buf_, other.size_); }
    bool operator!=(const kvt_secret &other) const noexcept { return !(*this == other); }

  private:
    static unsigned char *allocate(size_t capacity);
    // adopt wipes and frees the buffer held so far and takes fresh, of capacity bytes and a NUL.
    void adopt(unsigned char *fresh, size_t capacity) noexcept;
    // regrow moves the value into a buffer of capacity bytes (at least size_).
    void regrow(size_t capacity);

    unsigned char *buf_ = nullptr; // capacity_ + 1 bytes, buf_[size_] == 0
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool present_ = false;
};

#endif
