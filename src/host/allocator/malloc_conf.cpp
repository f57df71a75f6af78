// The allocator's settings, compiled into every executable that links the core library
// (the application, its tests and its benchmarks), so that what is measured is what runs.
//
// Readers build transcripts of hundreds of megabytes out of small records, then drop them.
// With 4 KiB pages each first write to fresh memory is a page fault, and on a virtual machine
// those faults cost more than the parsing. Transparent huge pages cut the faults by a factor
// of 512; freed pages are kept for a second for the next read, then handed back to the system
// by the allocator's own thread, so an idle application does not sit on a large answer's
// memory. That holds for the answer itself too: by default blocks of 8 MiB and more come from
// an arena of their own that hands every freed page back at once, and the next read then
// faults in and zeroes its hundred-megabyte answer afresh. MALLOC_CONF in the environment
// still overrides any of these.

extern "C" {
// Read by the allocator before the first allocation; the name is its interface.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
__attribute__((used, visibility("default"))) const char* malloc_conf =
    "thp:always,metadata_thp:auto,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "oversize_threshold:0";
}
