# Fuzz targets for every reader of outside input (see tavrinel_fuzz). Each checks more than "no
# crash": what a writer writes reads back, what is read and written again reads the same, and no
# text that the JSON grammar refuses is accepted.
option(TAVRINEL_FUZZ "Link the fuzz targets with libFuzzer (the clang tree of scripts/fuzz)" OFF)

add_custom_target(fuzz_targets)

tavrinel_library(fuzz_support
  SOURCES fuzz/fuzz_support.cpp fuzz/phone_messages.cpp
  DEPS tv_messages nlohmann_json::nlohmann_json)
if(NOT TAVRINEL_FUZZ)
  # Holds `main`: replays the corpus folders named on the command line.
  tavrinel_library(fuzz_replay SOURCES fuzz/replay_main.cpp)
endif()

tavrinel_fuzz(plain_message DEPS tv_messages)
tavrinel_fuzz(command_message DEPS tv_messages)
tavrinel_fuzz(phone_hello DEPS tv_messages tv_secure)
tavrinel_fuzz(base64 DEPS tv_messages)
tavrinel_fuzz(boxes DEPS tv_secure tv_testing_phone)
tavrinel_fuzz(device_file DEPS tv_pairing)
tavrinel_fuzz(crash_log DEPS tv_crash_log)
tavrinel_fuzz(command_translation DEPS tv_input_command tv_input_event tv_messages)

# The update readers: the feed, minisign keys and signatures, and package archives.
tavrinel_fuzz(update_feed DEPS tv_updates)
tavrinel_fuzz(minisign DEPS tv_minisign)
tavrinel_fuzz(archive DEPS tv_platform_archive)

# The readers of the popover's snapshots and events, web addresses, Bluetooth LE fragments,
# site.json and desktop entries.
tavrinel_fuzz(snapshot DEPS tv_popover)
tavrinel_fuzz(popover_event DEPS tv_popover)
tavrinel_fuzz(web_address DEPS tv_web_address)
tavrinel_fuzz(ble_fragments DEPS tv_ble)
tavrinel_fuzz(site_json DEPS tv_site)
tavrinel_fuzz(desktop_entry DEPS tv_platform_applications PkgConfig::TV_DESKTOP_APPS)
if(TAVRINEL_FUZZ)
  # clang 14 takes the destruction of a shared rt::WakeUp, always of its own type, for a deletion
  # through a base class. Set once every component has made its targets.
  cmake_language(DEFER CALL set_property TARGET tv_ble tv_session APPEND
                 PROPERTY COMPILE_OPTIONS -Wno-delete-non-abstract-non-virtual-dtor)
endif()
