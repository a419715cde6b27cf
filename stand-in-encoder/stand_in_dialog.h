#pragma once

// Resource and control identifiers of the stand-in's settings dialog. Tests
// and the demo driver find the fields by these numbers; keep them stable.

#define IDD_ENCODER_SETTINGS 100
#define STAND_IN_DIALOG_TITLE "Encoder settings"

#define IDC_VERSION 1001
#define IDC_VIDEO_ENCODER 1002
#define IDC_VIDEO_OPTIONS 1003
#define IDC_VIDEO_FILTERS 1004
#define IDC_VIDEO_SIDEDATA 1005
#define IDC_AUDIO_ENCODER 1006
#define IDC_AUDIO_OPTIONS 1007
#define IDC_AUDIO_FILTERS 1008
#define IDC_AUDIO_SIDEDATA 1009
#define IDC_CONTAINER 1010
#define IDC_FASTSTART 1011
// Loads STAND_IN_PROBED_LIBRARY by its bare name, as encoders probe for an
// optional GPU runtime, and shows where it came from in IDC_PROBE_RESULT.
#define IDC_PROBE 1012
#define IDC_PROBE_RESULT 1013
#define STAND_IN_PROBED_LIBRARY "pellnor-gpu-runtime.dll"
// Makes the folder in IDC_FOLDER the process's current one, as a file
// dialog without OFN_NOCHANGEDIR does when the user picks a file there.
#define IDC_CHANGE_FOLDER 1014
#define IDC_FOLDER 1015
