// Rows of the audio commands.
#include "app/dispatcher.hpp"
#include "audio/devices.hpp"
#include "audio/published.hpp"

namespace app {

// Both rows take no arguments and run on the calling thread; the level is widened to double before
// becoming JSON.
void register_audio_commands(Dispatcher& d) {
    d.sync("list_audio_devices", {}, [](const Call&) { return audio::list_audio_devices(); });
    d.sync("get_audio_level", {}, [](const Call&) { return static_cast<double>(audio::get_audio_level()); });
}

}  // namespace app
