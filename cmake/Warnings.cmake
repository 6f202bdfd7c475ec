# Warnings are errors on our own targets only; third-party headers come in as SYSTEM.
#
# g++ 12's flow-based diagnostics (maybe-uninitialized, dangling-pointer, restrict,
# stringop-overread/overflow, array-bounds) report false positives from inside libstdc++'s
# string, vector, variant and tree headers once the optimiser inlines them (a string literal
# added to a temporary string is enough). The debug and sanitizer builds compile the same code
# with every one of them on and as errors, so optimised builds leave them off and their build
# log stays clean.
function(vardel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough -Werror
    $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized -Wno-dangling-pointer
      -Wno-restrict -Wno-stringop-overread -Wno-stringop-overflow -Wno-array-bounds>)
endfunction()
