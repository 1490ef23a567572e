// libgphoto2 objects the layer makes, each counted when made and when freed,
// so that tests can check every one is freed exactly once. All on the
// layer's thread.
#pragma once

#include <gphoto2/gphoto2.h>

namespace crgp::detail {

// Notes an object made (`kind` names its type) and, on the free, whether the
// layer held it: a free of an object not held is counted and not done.
void noteMade(const char* kind, const void* object);
bool noteFreed(const char* kind, const void* object);

GPContext* makeContext();
void dropContext(GPContext* ctx);

Camera* makeCamera();
// gp_camera_exit (when `opened`), then the last reference goes.
void dropCamera(Camera* camera, GPContext* ctx, bool opened);

CameraAbilitiesList* makeAbilities();  // loaded
void dropAbilities(CameraAbilitiesList* list);

GPPortInfoList* makePorts();  // loaded
void dropPorts(GPPortInfoList* list);

CameraList* makeList();
void dropList(CameraList* list);

// A widget read with gp_camera_get_single_config; null when the body has
// none of that name.
CameraWidget* readWidget(Camera* camera, GPContext* ctx, const char* name, int* result = nullptr);
void dropWidget(CameraWidget* widget);

CameraFile* makeFile(CameraFileHandler* handler, void* priv);
CameraFile* makePlainFile();
void dropFile(CameraFile* file);

// What gp_camera_wait_for_event hands over (a CameraFilePath or a text).
void noteEventData(const void* data);
void dropEventData(void* data);

// Image calls made while libgphoto2 had a log function (sdk.cpp).
long imageCallsLogged();

}  // namespace crgp::detail
