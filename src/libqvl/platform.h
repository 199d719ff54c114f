// SPDX-License-Identifier: MIT
// Everything that differs by compiler or operating system lives behind this header.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::platform {

// EAX, EBX, ECX, EDX of one CPUID query.
std::array<std::uint32_t, 4> cpuid(std::uint32_t leaf, std::uint32_t subleaf);

// The year of `when` in the platform's local time zone, or kYearIfClockUnreadable when the
// conversion fails.
int local_year(std::time_t when);
int current_local_year();
inline constexpr int kYearIfClockUnreadable = 1970;

// Reads `file` byte for byte: Windows text mode would turn CR LF into LF and end at a 0x1A
// byte, which breaks UTF-16. Nothing to do elsewhere.
void use_binary_input(std::FILE* file);

// Writes all of `bytes` to the standard-output descriptor, retrying short and interrupted
// writes; Windows text mode turns "\n" into CR LF. Returns 0, or the errno of the write that
// failed, having written what it could.
int write_standard_output(std::string_view bytes);

// Whether a person is likely reading standard output as it is written.
bool standard_output_is_terminal();

// Whether a person is likely watching standard error, for progress that only they want.
bool standard_error_is_terminal();

// How many columns the terminal or console of standard error has now; 0 where it cannot tell.
int standard_error_columns();

// The program's arguments after its name, in UTF-8. Windows passes them in the ANSI code page,
// which loses names outside it, and leaves wildcards to the program: there they are taken as
// Unicode and wildcards are expanded as the C runtime can.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Opens a file named in UTF-8 for reading bytes (by its wide name on Windows); nullptr and
// errno on failure. On Windows a name with a wildcard left in it matched no file.
std::FILE* open_for_reading(const std::string& utf8_path);

// Opens a file named in UTF-8 for reading bytes when it is a regular file, without blocking
// on the way: opening a FIFO waits for a writer, and a device can be read without end. Returns
// nullptr with errno set, or with `kind` naming what the name is instead ("a FIFO").
std::FILE* open_regular_file(const std::string& utf8_path, std::string& kind);

// A file's bytes mapped read-only into memory: a large binary is then read only where it is
// looked at, without a copy. Empty where the file cannot be mapped (a pipe, an empty file);
// the caller then reads it.
class MappedFile {
  public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    [[nodiscard]] std::string_view bytes() const { return {data_, size_}; }
    [[nodiscard]] bool mapped() const { return data_ != nullptr; }

    // Maps all of the open `file`, as it is now.
    static MappedFile of(std::FILE* file);
    // Lets the system take back the pages read so far: what is read again comes back from
    // the file. A browser's code, read once to decode it, was half of its peak.
    void drop_resident() const;

  private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Calls task(context, 1) on a second thread while task(context, 0) runs on this one, and
// returns when both have ended. Where no thread can be started, runs task(context, 2) and then
// task(context, 3) on this one: the same two parts, told that they run alone, so that one
// that waits for the other does not wait for ever. (MinGW-w64's default toolchain has no
// std::thread.)
void run_on_two_threads(void (*task)(void* context, int which), void* context);

// Named byte strings handed from one thread to another, in order: `put` waits while the
// strings held pass `capacity` bytes (one is always let in); `take` waits for one or for
// `close`. An archive is unpacked on one core while the objects already out
// are analysed on the other, with only so much of it in memory.
class Handover {
  public:
    explicit Handover(std::size_t capacity);
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;
    ~Handover();

    void put(std::string name, std::string bytes);
    // No more puts: a waiting `take` returns false once the rest is taken.
    void close();
    // Returns false once closed and empty.
    bool take(std::string& name, std::string& bytes);
    // The taker gives up: puts return at once, and drop what they are handed.
    void abandon();

    struct State;

  private:
    State* state_;
};

// Hands memory that was freed back to the system where the allocator keeps it (glibc keeps
// what another thread freed, and the middle of its heap): after a phase that built and dropped
// much, so that the peak of the next one does not count it again.
void give_back_free_memory();

// Whether messages may suggest POSIX shell commands (zcat, iconv) to the user.
bool has_posix_shell();

// The state components the system has enabled for XSAVE (XCR0). XGETBV faults unless
// CPUID 1.ECX bit 27 (OSXSAVE) is set: call it only then.
std::uint64_t enabled_xsave_state();

}  // namespace qvl::platform
