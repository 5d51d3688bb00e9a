#pragma once

// Internal: memory that a call freed goes back to the system when it returns.
//
// What a call makes on the way (records, numbers, texts) comes from the C
// library's heap, which keeps one arena per thread and keeps the pages of
// freed blocks in it: after 32 threads had each read a file of 8 MiB into
// typed records, the process held 3 GB that it no longer used. The library's
// calls note the bytes of the files they read; once 8 MiB or more were read
// since the heap was last trimmed, the end of a call trims every arena
// (glibc's malloc_trim), which gives the free pages back, and so does the
// start of the next call for the results that callers dropped meanwhile,
// once results of 1 MiB of input or more were returned.
// Trimming after one file of 8 MiB takes some 2 % of its call; one trim runs
// at a time.

#include <cstddef>

namespace quorin::core {

// Makes the C library's heap give the top of every arena back as blocks
// there are freed, past 1 MiB (glibc raises that bound up to 64 MiB as a
// program frees large blocks, and keeps the top of a thread's arena even
// through malloc_trim), and serve blocks of 4 MiB or more from mappings of
// their own. Settings given in the environment (MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_, or their tunables in GLIBC_TUNABLES) stay as they
// are. The Python modules call it on
// import: it holds for the whole process.
void TuneHeapForGivingBack();

// Input read since the last trim that makes the end of a call trim.
inline constexpr std::size_t kInputBetweenTrims = std::size_t{8} << 20;

// Input whose results were returned since the last trim that makes the
// start of a call trim.
inline constexpr std::size_t kDroppedResultsBetweenTrims = std::size_t{1} << 20;

// Called for every file read, with its size.
void NoteInputRead(std::size_t bytes);

// Called at the start of a call: the results of earlier calls may have been
// dropped since (their memory is the same heap's): trims the heap when calls
// that read kDroppedResultsBetweenTrims or more returned results since the
// last time, each counted when its thread starts its next call.
void GiveDroppedResultsBack();

// Counts what this thread's call read as ended, and says whether
// GiveFreedMemoryBack() would trim now.
bool FreedMemoryDue();

// Called at the end of a call, once its temporary memory is freed: trims the
// heap when kInputBetweenTrims was read since the last trim.
void GiveFreedMemoryBack();

// Calls GiveFreedMemoryBack() when it goes: at a call's return and when it
// fails. Made first, it goes after everything else the call made.
struct FreedMemoryGoesBack {
  FreedMemoryGoesBack() = default;
  FreedMemoryGoesBack(const FreedMemoryGoesBack&) = delete;
  FreedMemoryGoesBack& operator=(const FreedMemoryGoesBack&) = delete;
  ~FreedMemoryGoesBack() { GiveFreedMemoryBack(); }
};

}  // namespace quorin::core
