# The UI's font files: Inter and JetBrains Mono from Debian packages, Barlow Condensed and the
# icon font from the cache that scripts/fetch-ui-fonts.sh fills from npm.
#
# The cache folder is the one the fetch uses: QK_UI_FONT_CACHE in the environment, else
# ~/.cache/quelmark/ui-fonts. A folder of the build's own (-DQK_UI_FONT_CACHE=...) is kept
# over both; a folder that came from the environment follows the environment of each
# configure, so a build folder configured before picks up a cache named later.
#
#   qk_ui_font_files(<faces-var> <licences-var>)   the font faces and their licence files,
#       each a full path; stops the configure with "font file ... is missing" for any that
#       is not there.

set(qk_ui_font_cache_env "$ENV{QK_UI_FONT_CACHE}")
if(qk_ui_font_cache_env STREQUAL "")
  set(qk_ui_font_cache_default "$ENV{HOME}/.cache/quelmark/ui-fonts")
else()
  set(qk_ui_font_cache_default "${qk_ui_font_cache_env}")
endif()
# (A build folder configured before the environment counted holds the home folder's cache.)
if(NOT DEFINED CACHE{QK_UI_FONT_CACHE} OR QK_UI_FONT_CACHE STREQUAL "${QK_UI_FONT_CACHE_FROM_ENVIRONMENT}"
   OR QK_UI_FONT_CACHE STREQUAL "$ENV{HOME}/.cache/quelmark/ui-fonts")
  set(QK_UI_FONT_CACHE "${qk_ui_font_cache_default}" CACHE PATH
      "Folder holding the fonts fetched by scripts/fetch-ui-fonts.sh" FORCE)
endif()
# What the environment (or the home folder) gave last, to tell it from a folder of the build's own.
set(QK_UI_FONT_CACHE_FROM_ENVIRONMENT "${qk_ui_font_cache_default}" CACHE INTERNAL "")

set(QK_UI_DEBIAN_INTER "/usr/share/fonts/opentype/inter" CACHE PATH "fonts-inter faces")
set(QK_UI_DEBIAN_JETBRAINS "/usr/share/fonts/truetype/jetbrains-mono" CACHE PATH "fonts-jetbrains-mono faces")

function(qk_ui_font_files faces_var licences_var)
  set(faces
    "${QK_UI_FONT_CACHE}/BarlowCondensed-Bold.ttf"
    "${QK_UI_FONT_CACHE}/BarlowCondensed-Medium.ttf"
    "${QK_UI_FONT_CACHE}/BarlowCondensed-SemiBold.ttf"
    "${QK_UI_DEBIAN_INTER}/Inter-Medium.otf"
    "${QK_UI_DEBIAN_INTER}/Inter-Regular.otf"
    "${QK_UI_DEBIAN_INTER}/Inter-SemiBold.otf"
    "${QK_UI_DEBIAN_JETBRAINS}/JetBrainsMono-Medium.ttf"
    "${QK_UI_DEBIAN_JETBRAINS}/JetBrainsMono-Regular.ttf"
    "${QK_UI_FONT_CACHE}/tabler-icons.ttf")
  set(licences
    "${QK_UI_FONT_CACHE}/BarlowCondensed-LICENSE.txt"
    "${QK_UI_FONT_CACHE}/tabler-icons-LICENSE.txt"
    "/usr/share/doc/fonts-inter/copyright"
    "/usr/share/doc/fonts-jetbrains-mono/copyright")
  foreach(src IN LISTS faces licences)
    if(NOT EXISTS "${src}")
      message(FATAL_ERROR "qk-ui: font file ${src} is missing. Run scripts/install-deps.sh "
                          "(it installs fonts-inter and fonts-jetbrains-mono and fetches the other "
                          "faces into QK_UI_FONT_CACHE=${QK_UI_FONT_CACHE}).")
    endif()
  endforeach()
  set(${faces_var} "${faces}" PARENT_SCOPE)
  set(${licences_var} "${licences}" PARENT_SCOPE)
endfunction()
