// The allocator's settings, compiled into every executable that links the core library
// (the application, its tests and its benchmarks), so that what is measured is what runs.
//
// Readers build transcripts of hundreds of megabytes out of small records, then drop them.
// With 4 KiB pages each first write to fresh memory is a page fault, and on a virtual machine
// those faults cost more than the parsing. Transparent huge pages cut the faults by a factor
// of 512; freed pages are kept for a second for the next read, then handed back to the system
// by the allocator's own thread, so an idle application does not sit on a large answer's
// memory. Blocks of 16 MiB and more that the pool's threads take (a long line, its parser's
// indexes) come from one arena of their own that hands every freed page back at once: in
// each thread's arena, what one read freed waited there for a second while the next read,
// on another thread, took fresh memory, and reads of long lines taking turns added up to
// gigabytes. The commands' answers are not among them: the workers share an arena of their
// own (host/runtime.cpp), which keeps its large blocks and their freed pages for the next
// read. A lower bound costs ordinary reads page faults: the allocator's own 8 MiB sent
// blocks the readers reuse there too (twice the faults of a 100 MB read), and 4 MiB sent
// the readers' regions, which every read then faulted in afresh (ten times the faults).
// MALLOC_CONF in the environment still overrides any of these.

extern "C" {
// Read by the allocator before the first allocation; the name is its interface.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
__attribute__((used, visibility("default"))) const char* malloc_conf =
    "thp:always,metadata_thp:auto,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "oversize_threshold:16777216";
}
