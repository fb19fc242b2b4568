// The process-wide application object: created (as CKoyoApplication) on the first request and then
// the same object for the life of the process.
#pragma once
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "server/app/COPCApplication.h"

// The process's application object, with a reference for the caller; created on first request. A
// failed creation is returned and the next request tries again. E_POINTER for a null argument.
HRESULT GetApplication(COPCApplication** application);
HRESULT GetApplication(ComPtr<COPCApplication>& application);

// The application object while it is in use, that is while any component is attached (the
// management object's view); E_FAIL otherwise. Never creates it.
HRESULT FindApplication(ComPtr<COPCApplication>& application);
