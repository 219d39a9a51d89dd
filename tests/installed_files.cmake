# The files an installation of the Linux build holds under its prefix, sorted:
# shared by the checks of cmake --install and of the Debian package.
# wl_installed_files(OUT PREFIX PROGRAMS...), PREFIX "" or ending in "/".
function(wl_installed_files out prefix)
  set(files lib/farcue/farcuein.wlm share/doc/farcue/CHANGELOG.md.gz share/doc/farcue/changelog.gz
            share/doc/farcue/continuous.png share/doc/farcue/copyright share/doc/farcue/guide.html
            share/doc/farcue/pulsed.png share/doc/farcue/remote-page-360.png
            share/farcue/farcuerelay.service)
  foreach(program IN LISTS ARGN)
    list(APPEND files bin/${program} share/man/man1/${program}.1.gz)
  endforeach()
  list(TRANSFORM files PREPEND "${prefix}")
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()
