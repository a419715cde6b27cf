#pragma once

// The binding to the encoder component: an in-process COM server that users
// install separately. The method table below must match the component's
// slot for slot, since COM calls go through it by position.

#include <windows.h>
#include <unknwn.h>

#include <cstdint>

#include "encoder_config.h"

namespace pellnor {

// {E9661BFA-4B8E-4217-BCD8-24074D75000B}
inline constexpr CLSID kEncoderComponentClsid = {
    0xE9661BFA, 0x4B8E, 0x4217, {0xBC, 0xD8, 0x24, 0x07, 0x4D, 0x75, 0x00, 0x0B}};

// {57DAA67D-A35F-4737-856A-F26A460C9C7F}
inline constexpr IID kEncoderComponentIid = {
    0x57DAA67D, 0xA35F, 0x4737, {0x85, 0x6A, 0xF2, 0x6A, 0x46, 0x0C, 0x9C, 0x7F}};

// The component's callers have always passed 1 for both leading arguments
// of its dialog call; what else they could be is not documented.
inline constexpr int kDialogArgument = 1;

// Slots 0 to 2 are IUnknown's. The reserved slots belong to operations this
// tool never calls; they are declared only to keep the used ones in place.
struct IEncoderComponent : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE reserved3() = 0;
    // Slot 4: fills *config with the component's current configuration.
    virtual HRESULT STDMETHODCALLTYPE readConfig(EncoderConfig* config) = 0;
    virtual HRESULT STDMETHODCALLTYPE reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE reserved6() = 0;
    virtual HRESULT STDMETHODCALLTYPE reserved7() = 0;
    virtual HRESULT STDMETHODCALLTYPE reserved8() = 0;
    virtual HRESULT STDMETHODCALLTYPE reserved9() = 0;
    virtual HRESULT STDMETHODCALLTYPE reserved10() = 0;
    virtual HRESULT STDMETHODCALLTYPE reserved11() = 0;
    virtual HRESULT STDMETHODCALLTYPE reserved12() = 0;
    virtual HRESULT STDMETHODCALLTYPE reserved13() = 0;
    // Slot 14: runs the component's modal dialog. *confirmed becomes nonzero
    // exactly when the user accepted.
    virtual HRESULT STDMETHODCALLTYPE showConfigDialog(int undocumented1, int undocumented2,
                                                       std::int32_t* confirmed,
                                                       void* reserved,
                                                       HINSTANCE instance) = 0;
    // Slot 15: the record travels by value, so the component gets a copy of
    // its own (on x64 the caller passes the address of a temporary copy).
    // Zero means accepted, anything else refused.
    virtual HRESULT STDMETHODCALLTYPE applyConfig(EncoderConfig config) = 0;
};

}  // namespace pellnor
