// Sizes that reach the library from outside (counts of particles, bunches, rows, columns) are
// checked where they enter, before anything is allocated: a request beyond the memory of the
// machine is refused with a text that names the argument, instead of ending in an assertion of
// the matrix library, an endless run of allocations or an anonymous length error.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace Quolvar {
  // A std::bad_alloc (it arrives in Python as MemoryError) whose text says what was asked for.
  class size_error : public std::bad_alloc {
    std::string text;
  public:
    explicit size_error(std::string t) : text(std::move(t)) {}
    const char *what() const noexcept override { return text.c_str(); }
  };

  // Throws size_error with the text "cannot allocate <bytes> bytes for <what>": memory asked for
  // and refused by the system (an allocator, a library that returned no object).
  [[noreturn]] void throw_out_of_memory(const char *what, size_t bytes);

  // The text of an allocation refused without a size of its own (a plain std::bad_alloc) in the
  // call `call`: "<call>: out of memory (std::bad_alloc): this process uses <used> bytes of
  // address space and may allocate <more> bytes more" (the limit part only where one is known).
  std::string out_of_memory_text(const char *call);

  // Bytes this process may still allocate: the physical memory and swap of the machine (a large
  // fallback when unknown, asked once), or less where the process's limits on its address space
  // or data segment, less what it uses of them (both read at each call), say so.
  size_t memory_limit();

  // Throws size_error when `count` items of `bytes` bytes each cannot fit into the memory of
  // the machine or within the limits of the process; `function` and `argument` name the call and
  // the argument in the text "<function>: <argument> = <count> is too large (<total> bytes, more
  // than this machine's memory)" (or "more than this process may allocate").
  void check_size(const char *function, const char *argument, size_t count, size_t bytes);
  // The same for a rows x cols table of `bytes`-byte elements; the text names both arguments.
  void check_size(const char *function, const char *rows_name, size_t rows, const char *cols_name, size_t cols,
                  size_t bytes);
  // The same for an nx x ny x nz mesh; returns the number of nodes (the product cannot overflow).
  size_t check_size(const char *function, const char *nx_name, size_t nx, const char *ny_name, size_t ny,
                    const char *nz_name, size_t nz, size_t bytes);
}
