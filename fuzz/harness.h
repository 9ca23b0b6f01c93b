// What the harnesses share: the input as text or as a command line, and
// output that goes nowhere (a tool's help and messages, on every run, would
// only slow the fuzzer down; the sanitizers' reports go to stderr directly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::fuzz {

inline std::string_view As_Text(const std::uint8_t *data, std::size_t size)
{
    return {reinterpret_cast<const char *>(data), size};
}

// A promise of the parser that the input broke: a finding, as a crash is.
inline void Require(bool holds, const char *promise)
{
    if (!holds) {
        std::fprintf(stderr, "broken promise: %s\n", promise);
        std::abort();
    }
}

// Swallows whatever is written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

inline void Silence_Output()
{
    static NullBuffer nowhere;
    std::cout.rdbuf(&nowhere);
    std::cerr.rdbuf(&nowhere);
}

// A command line: one word a line after the program's name, as a shell
// would hand it over (at most 64 words, enough for any command of ours).
class CommandLine {
public:
    CommandLine(const char *program, std::string_view text)
    {
        words_.emplace_back(program);
        while (!text.empty() && words_.size() <= 64) {
            const auto end = text.find('\n');
            words_.emplace_back(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        for (const std::string &word : words_)
            argv_.push_back(word.c_str());
        argv_.push_back(nullptr);
    }
    int Argc() const { return static_cast<int>(words_.size()); }
    const char *const *Argv() const { return argv_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<const char *> argv_;
};

} // namespace kestrun::fuzz
