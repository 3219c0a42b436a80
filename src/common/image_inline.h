#pragma once

// Marks a function that the image inlines where it is called (once, or twice
// in one stage) although the compiler would not inline it by itself. Every call in a block that
// ends in a call that never returns counts as cold to it, so nothing is inlined into the one
// straight block of shim_main or into fail, and a function kept out of line there costs the image
// its calling sequence, its slices passed through memory and a frame of its own. The image build
// (src/platform/windows) defines PEL_IMAGE_INLINES; everywhere else the functions stay out of line,
// and the host tests call them one by one.
#if defined(PEL_IMAGE_INLINES)
#define PEL_INLINED_IN_IMAGE [[gnu::always_inline]]
#else
#define PEL_INLINED_IN_IMAGE
#endif
