#pragma once
// Whether the address sanitizer watches this build (gcc and clang say so
// differently). The semantic diff's own allocators then hand every block to
// the process's allocator, so that the sanitizer checks each one.

#if defined(__SANITIZE_ADDRESS__)
#define QUAVERLIN_MEMORY_WATCHED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUAVERLIN_MEMORY_WATCHED 1
#endif
#endif
