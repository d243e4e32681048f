#pragma once
// The LZMA1 encoder options of the project's wrapper, set by hand through liblzma for the
// baselines: the library defaults of level 5 (normal mode, binary tree with 4-byte hashing, 32
// fast bytes) with lc=3 lp=0 pb=2, no end marker, and the given dictionary.

#include <lzma.h>

#include <cstdint>

inline lzma_options_lzma lzma_options_by_hand(std::uint32_t dict_size)
{
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 5);
    opt.dict_size = dict_size;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    opt.mode = LZMA_MODE_NORMAL;
    opt.nice_len = 32;
    opt.mf = LZMA_MF_BT4;
    opt.depth = 0;
    opt.ext_flags = 0;
    opt.ext_size_low = UINT32_MAX;
    opt.ext_size_high = UINT32_MAX;
    return opt;
}
