#pragma once

#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/screen_grabber.h"
#include "platform/single_instance.h"

#include <memory>
#include <string>

// Factories of the Windows layer whose Linux counterparts carry X11 in their names. The interfaces
// with neutral factories (makeSingleInstance, makeMainLoop, makeCredentialProtector, openDesktop,
// makeScreenGrabberFactory, the folders of paths.h) are built for Windows under the same names.
namespace kavri_host::platform::windows {

// The named mutex `baseName` marks the running instance; an auto-reset event per request,
// `baseName` + "." + the request's name, carries the requests of later starts.
std::unique_ptr<SingleInstance> makeNamedObjectInstance(const std::wstring& baseName);

// SendInput, with the pointer aimed over the whole virtual desktop.
std::unique_ptr<InputDevice> makeInputDevice();

// The clipboard, written by a message-only owner window on a thread of its own; nullptr when that
// window cannot be made.
std::unique_ptr<Clipboard> openClipboard();

// Grabbers that draw with GDI only (BitBlt of the screen, PrintWindow of a window).
std::shared_ptr<ScreenGrabberFactory> makeGdiGrabberFactory();
// Monitors through DXGI Desktop Duplication, falling back to GDI where duplication cannot start
// (no Direct3D 11 device, a remote session, or a system without it); windows through GDI.
std::shared_ptr<ScreenGrabberFactory> makeDuplicationGrabberFactory();

// A BGRA picture (top-down; the fourth byte is ignored) as "data:image/jpeg;base64,…", scaled down
// to at most maxWidth pixels wide; quality 0 to 1. Empty on any failure.
std::string wicJpegDataUrl(const uint8_t* pixels, int rowPitch, int width, int height, int maxWidth, float quality);

}  // namespace kavri_host::platform::windows
