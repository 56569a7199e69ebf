/* The AppImage's image is compressed with gzip alone (zlib is linked in).
 * libsquashfuse also calls the decoders of the other squashfs codecs; these
 * stand-ins fail, so an image in another codec is refused, not misread. */
#include <stddef.h>
#include <stdint.h>

int LZ4_decompress_safe(const char* src, char* dst, int src_size, int dst_capacity) {
    (void)src, (void)dst, (void)src_size, (void)dst_capacity;
    return -1;
}

int lzo1x_decompress_safe(const unsigned char* src, size_t src_len, unsigned char* dst, size_t* dst_len, void* wrkmem) {
    (void)src, (void)src_len, (void)dst, (void)dst_len, (void)wrkmem;
    return -1;
}

size_t ZSTD_decompress(void* dst, size_t dst_capacity, const void* src, size_t src_size) {
    (void)dst, (void)dst_capacity, (void)src, (void)src_size;
    return (size_t)-1;
}

unsigned ZSTD_isError(size_t code) {
    return code == (size_t)-1;
}

/* lzma_ret is an enum; 11 is LZMA_PROG_ERROR. */
int lzma_stream_buffer_decode(uint64_t* memlimit, uint32_t flags, const void* allocator, const uint8_t* in,
                              size_t* in_pos, size_t in_size, uint8_t* out, size_t* out_pos, size_t out_size) {
    (void)memlimit, (void)flags, (void)allocator, (void)in, (void)in_pos, (void)in_size, (void)out, (void)out_pos,
        (void)out_size;
    return 11;
}
