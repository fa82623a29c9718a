// What the sanitizers ask for at start, so that it holds however a program of ours is started: the first
// report ends the program, and an allocation that is too large fails as it would without them. Included by
// each program's main file, and only there.
#pragma once

extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1";
}

extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1";
}
