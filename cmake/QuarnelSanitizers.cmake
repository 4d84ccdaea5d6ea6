# AddressSanitizer + UndefinedBehaviorSanitizer for the whole build. Any report
# aborts the process, so a sanitizer finding fails the test that triggered it.
option(QUARNEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(QUARNEL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# quarnel_add_fuzzer(<source> LINKS <target>...): one libFuzzer target (Clang
# only), named after its source, with the sanitizers, added to the `fuzzers`
# target that tools/fuzz.sh builds. What the target explores gets the coverage
# instrumentation itself (-fsanitize=fuzzer-no-link on that library).
function(quarnel_add_fuzzer source)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS")
    get_filename_component(name "${source}" NAME_WE)
    set(flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE ${arg_LINKS})
    target_compile_options(${name} PRIVATE ${flags})
    target_link_options(${name} PRIVATE ${flags})
    quarnel_set_warnings(${name})
    add_dependencies(fuzzers ${name})
endfunction()
