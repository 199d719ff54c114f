// SPDX-License-Identifier: MIT
// The platform's part in reading large binaries: mapped files, a second thread and freed memory
// given back. Apart from the rest of the layer, so that programs that need neither do not carry
// threads.
#include <cerrno>
#include <deque>
#include <string>
#include <utility>

#include "platform.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qvl::platform {

std::FILE* open_regular_file(const std::string& utf8_path, std::string& kind) {
    kind.clear();
#if defined(_WIN32)
    std::FILE* file = open_for_reading(utf8_path);
    if (file == nullptr) return nullptr;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    const DWORD type = handle == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN : GetFileType(handle);
    if (type == FILE_TYPE_DISK) return file;
    std::fclose(file);
    kind = type == FILE_TYPE_PIPE ? "a pipe" : type == FILE_TYPE_CHAR ? "a device" : "no file";
    return nullptr;
#else
    const int descriptor = open(utf8_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        const int error = errno;
        close(descriptor);
        errno = error;
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        kind = S_ISDIR(status.st_mode)    ? "a directory"
               : S_ISFIFO(status.st_mode) ? "a FIFO"
               : S_ISCHR(status.st_mode)  ? "a character device"
               : S_ISBLK(status.st_mode)  ? "a block device"
               : S_ISSOCK(status.st_mode) ? "a socket"
                                          : "no regular file";
        close(descriptor);
        return nullptr;
    }
    // Reads of a regular file wait for the disk as they always do.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = fdopen(descriptor, "rb");
    if (file == nullptr) {
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return file;
#endif
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        MappedFile old(std::move(*this));
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ == nullptr) return;
#if defined(_WIN32)
    UnmapViewOfFile(data_);
#else
    munmap(const_cast<char*>(data_), size_);
#endif
}

MappedFile MappedFile::of(std::FILE* file) {
    MappedFile result;
#if defined(_WIN32)
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    LARGE_INTEGER size{};
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileSizeEx(handle, &size) || size.QuadPart <= 0) {
        return result;
    }
    HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return result;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);  // the view keeps the mapping
    if (view == nullptr) return result;
    result.data_ = static_cast<const char*>(view);
    result.size_ = static_cast<std::size_t>(size.QuadPart);
#else
    struct stat status {};
    const int descriptor = fileno(file);
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        return result;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (view == MAP_FAILED) return result;
    result.data_ = static_cast<const char*>(view);
    result.size_ = size;
#endif
    return result;
}

void MappedFile::drop_resident() const {
    if (data_ == nullptr) return;
#if defined(_WIN32)
    // Unlocking pages that are not locked takes them out of the working set.
    VirtualUnlock(const_cast<char*>(data_), size_);
#else
    // Never written, the private mapping holds only the file's own pages.
    madvise(const_cast<char*>(data_), size_, MADV_DONTNEED);
#endif
}

#if defined(_WIN32)
namespace {
struct ThreadTask {
    void (*task)(void*, int);
    void* context;
};

DWORD WINAPI run_second(LPVOID parameter) {
    const auto* t = static_cast<const ThreadTask*>(parameter);
    t->task(t->context, 1);
    return 0;
}
}  // namespace
#endif

void run_on_two_threads(void (*task)(void* context, int which), void* context) {
#if defined(_WIN32)
    ThreadTask second{task, context};
    HANDLE thread = CreateThread(nullptr, 0, run_second, &second, 0, nullptr);
    if (thread == nullptr) {
        task(context, 2);
        task(context, 3);
        return;
    }
    task(context, 0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    std::thread second;
    try {
        second = std::thread(task, context, 1);
    } catch (const std::system_error&) {
        task(context, 2);
        task(context, 3);
        return;
    }
    task(context, 0);
    second.join();
#endif
}

struct Handover::State {
#if defined(_WIN32)
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
#else
    std::mutex lock;
    std::condition_variable changed;
#endif
    std::deque<std::pair<std::string, std::string>> items;
    std::size_t bytes = 0;
    std::size_t capacity = 0;
    bool closed = false;
    bool abandoned = false;
};

namespace {

// The state's lock, held for a scope, and waits on its condition.
class Held {
  public:
    explicit Held(Handover::State& s)
        : s_(s)
#if !defined(_WIN32)
          ,
          lock_(s.lock)
#endif
    {
#if defined(_WIN32)
        AcquireSRWLockExclusive(&s_.lock);
#endif
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
#if defined(_WIN32)
        WakeAllConditionVariable(&s_.changed);
        ReleaseSRWLockExclusive(&s_.lock);
#else
        s_.changed.notify_all();
#endif
    }
    void wait() {
#if defined(_WIN32)
        SleepConditionVariableSRW(&s_.changed, &s_.lock, INFINITE, 0);
#else
        s_.changed.wait(lock_);
#endif
    }

  private:
    Handover::State& s_;
#if !defined(_WIN32)
    std::unique_lock<std::mutex> lock_;
#endif
};

}  // namespace

Handover::Handover(std::size_t capacity) : state_(new State) {
    state_->capacity = capacity;
}

Handover::~Handover() {
    delete state_;
}

void Handover::put(std::string name, std::string bytes) {
    State& s = *state_;
    Held held(s);
    while (!s.abandoned && !s.items.empty() && s.bytes + bytes.size() > s.capacity) held.wait();
    if (s.abandoned) return;
    s.bytes += bytes.size();
    s.items.emplace_back(std::move(name), std::move(bytes));
}

void Handover::close() {
    const Held held(*state_);
    state_->closed = true;
}

void Handover::abandon() {
    State& s = *state_;
    const Held held(s);
    s.abandoned = true;
    s.items.clear();
    s.bytes = 0;
}

bool Handover::take(std::string& name, std::string& bytes) {
    State& s = *state_;
    Held held(s);
    while (s.items.empty() && !s.closed) held.wait();
    if (s.items.empty()) return false;
    name = std::move(s.items.front().first);
    bytes = std::move(s.items.front().second);
    s.items.pop_front();
    s.bytes -= bytes.size();
    return true;
}

void give_back_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace qvl::platform
