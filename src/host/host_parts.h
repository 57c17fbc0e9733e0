#pragma once

namespace kavri_host {

class HostSession;
class VideoPipeline;
class InputInjector;
class ClipboardSync;
class ShareSources;
class SoundSlot;
class PcActions;
class FileReceiver;
class FileSender;
class FolderBrowser;
class ScreenMarks;

// The parts of one run, for the run's callbacks to reach each other. Not owning; a null pointer is a
// part this run does not have.
struct HostParts {
    HostSession* session = nullptr;
    VideoPipeline* pipeline = nullptr;
    InputInjector* injector = nullptr;
    ShareSources* sources = nullptr;
    ClipboardSync* clipboard = nullptr;
    SoundSlot* sound = nullptr;
    PcActions* actions = nullptr;
    FileReceiver* fileReceiver = nullptr;
    FileSender* fileSender = nullptr;
    FolderBrowser* folders = nullptr;
    ScreenMarks* marks = nullptr;
};

}  // namespace kavri_host
