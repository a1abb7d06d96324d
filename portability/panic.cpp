/*
 * Prints a fatal message to standard error and ends the process with status 1.
 */
#include "portability/panic.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

void UnixPanic(const char *format, ...) {
  fputs("Panic: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
  fflush(stderr);
  _exit(1);
}
