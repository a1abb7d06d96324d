// The layer's one way out on a fatal condition.
#pragma once

// Writes "Panic: ", the formatted message and a newline to standard error, and ends
// the process at once with status 1, without running exit handlers (other threads
// may still be running and holding locks those handlers would take).
[[noreturn]] void UnixPanic(const char *format, ...) __attribute__((format(printf, 1, 2)));
