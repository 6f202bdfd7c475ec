# Warnings are errors on our own targets only; third-party headers come in as SYSTEM.
#
# g++ 12's flow-based diagnostics (maybe-uninitialized, dangling-pointer, restrict,
# stringop-overread/overflow, array-bounds) report false positives from inside libstdc++'s
# string, variant and tree headers once the optimiser inlines them. They stay visible as
# warnings in optimised builds but do not fail them; the debug and sanitizer builds, where the
# code is checked at run time, keep every warning an error.
function(vardel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough -Werror
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized -Wno-error=dangling-pointer
      -Wno-error=restrict -Wno-error=stringop-overread -Wno-error=stringop-overflow
      -Wno-error=array-bounds>)
endfunction()
