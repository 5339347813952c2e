// The socket layer under the message channel: a TCP connect with retries
// until a time-out, length-prefixed frames, and readiness waits.
//
// A frame is a uint32 length in the sender's byte order followed by that many
// bytes. Sends never raise SIGPIPE. Descriptors are close-on-exec.
#pragma once

#include <atomic>
#include <cstdint>

namespace CommSocket
{

// The layer's own error numbers (GetLastError).
inline constexpr int32_t kErrorCreate = 8000;         // the socket could not be created
inline constexpr int32_t kErrorSetNonBlocking = 8001;
inline constexpr int32_t kErrorClearNonBlocking = 8002;
inline constexpr int32_t kErrorConnect = 8009;
inline constexpr int32_t kErrorInProgress = 9000;     // errno EINPROGRESS while connecting
inline constexpr int32_t kErrorWouldBlock = 9001;     // errno EAGAIN while sending or receiving

inline constexpr int32_t kMaxAddresses = 64;

// The module's last error number: one of the above, or the errno of the
// failed call.
int32_t GetLastError();

// Module-wide settings. Non-blocking mode is taken from the channel at each
// connect; the receive wait is how long a frame's next piece may take
// (3,000,000 µs unless changed).
void SetNonBlocking(bool nonBlocking);
void SetReceiveWait(int64_t microseconds);

// Connects to host:port, trying again every 500 ms until timeoutMicroseconds
// have passed. The socket, or -1.
int32_t Connect(const char* host, uint16_t port, int64_t timeoutMicroseconds, bool nonBlocking);
// Clears non-blocking mode and closes; errno is kept as it was.
void Close(int32_t socket);

// Sends one frame. The bytes sent (length + 4), or -1 with errno telling why.
int32_t SendFrame(int32_t socket, const void* bytes, uint32_t length);
// Receives one frame into buffer. Its length, or -1: a length above capacity,
// a peer that closed or stalled beyond the receive wait, a failed receive, or
// abort (may be null) set.
int32_t ReceiveFrame(int32_t socket, void* buffer, uint32_t capacity,
                     const std::atomic<bool>* abort = nullptr);

// Whether socket turns readable within the time (or has data, or its peer
// closed).
bool WaitReadable(int32_t socket, int64_t microseconds);
// Whether any socket of the lists turns ready within the time; -1 ends a
// list.
bool Select(const int32_t* readList, const int32_t* writeList, int64_t microseconds);

// Up to *count IPv4 addresses of name (null: this host's name), in network
// byte order, sorted and then shuffled; *count becomes the number found.
// False when there is none.
bool ResolveHost(const char* name, uint32_t* addresses, int32_t* count);

} // namespace CommSocket
