/*
 * Hands out the pipeline's raw blocks: from 8 MiB up huge-page-aligned and advised, smaller ones
 * from malloc, any failure ending in allocation_failed.
 */
#include "buffers.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace stripemark::detail {
namespace {
constexpr std::size_t huge_page = std::size_t{2} << 20;
}

void* allocate_bytes(std::size_t bytes) noexcept {
    void* block = nullptr;
    if (bytes >= 4 * huge_page) {
        // Whole 2 MiB pages, as aligned_alloc needs a multiple of its alignment; a wrap past the
        // top makes rounded < bytes and fails.
        const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        block = rounded < bytes ? nullptr : std::aligned_alloc(huge_page, rounded);
        if (block != nullptr) {
            // Advice only: where transparent huge pages are off this changes nothing.
            (void)madvise(block, rounded, MADV_HUGEPAGE);
        }
    } else {
        // Zero becomes 1, so null only ever means failure.
        block = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (block == nullptr) {
        allocation_failed(bytes);
    }
    return block;
}

void free_bytes(void* block) noexcept { std::free(block); }

}  // namespace stripemark::detail
