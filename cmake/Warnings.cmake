# Warnings are errors on our own targets only; third-party headers come in as SYSTEM.
function(vardel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough -Werror)
endfunction()
