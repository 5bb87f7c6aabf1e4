/* gcc's basic-block hook (-fsanitize-coverage=trace-pc) feeding AFL++'s coverage map,
 * as AFL++'s own instrumentation would: a block is named by its address, an edge by
 * the pair of blocks, counted in the map the fuzzer shares with the target. Linked
 * into every program of a fuzzing build; only the fuzz targets link AFL++'s runtime,
 * elsewhere the map is absent and the hook does nothing. This file is C and so is
 * built without the hook. */
#include <stdint.h>

extern uint8_t *__afl_area_ptr __attribute__((weak)); /* AFL++'s runtime: the shared map */

static __thread uintptr_t previous_block;

void __sanitizer_cov_trace_pc(void)
{
    if (&__afl_area_ptr == 0)
        return;
    const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
    const uintptr_t block = (pc ^ (pc >> 16)) & 0xFFFF; /* the map holds 64 KiB */
    __afl_area_ptr[block ^ previous_block]++;
    previous_block = block >> 1;
}
