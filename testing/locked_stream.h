// A stream buffer that collects what any number of threads write into it at
// once, for tests that point a program's shared log stream at it.
#pragma once

#include <mutex>
#include <streambuf>
#include <string>

namespace brenlo::testing {

class LockedBuffer : public std::streambuf {
public:
    std::string text() {
        std::lock_guard guard(mutex_);
        return text_;
    }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        std::lock_guard guard(mutex_);
        text_ += traits_type::to_char_type(ch);
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard guard(mutex_);
        text_.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

}  // namespace brenlo::testing
