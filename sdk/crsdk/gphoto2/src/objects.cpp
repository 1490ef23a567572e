/*
 * Makes and frees libgphoto2 objects in pairs and keeps a ledger of those held. A maker calls the
 * library, enters the new pointer with noteMade under a kind name, and returns null if the call
 * failed. A drop function asks noteFreed first and calls the real free only when the pointer was
 * held, so a null, repeated or unknown pointer goes no further. Both halves of a pair must use the
 * same kind string, as pointers are looked up per kind. accounting() copies the counts out under
 * the ledger's own mutex.
 */
#include "objects.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "crgp/CrGphoto2.h"
#include "worker.h"

namespace crgp {

namespace {

struct Ledger {
  std::mutex m;
  std::map<std::string, std::set<const void*>> live;
  std::size_t made = 0, freed = 0, badFrees = 0;
};

// Allocated once and not deleted, so a drop that runs while the process's statics are being
// destroyed still finds its mutex and maps.
Ledger& ledger() {
  static Ledger& l = *new Ledger;
  return l;
}

}  // namespace

Accounting accounting() {
  Ledger& l = ledger();
  std::lock_guard<std::mutex> g(l.m);
  Accounting a;
  // A kind whose objects are all freed keeps an empty set in the ledger; it is left out here, so
  // an empty `live` means nothing is held.
  for (const auto& [kind, objects] : l.live)
    if (!objects.empty()) a.live[kind] = objects.size();
  a.made = l.made;
  a.freed = l.freed;
  a.badFrees = l.badFrees;
  a.imageCallsLogged = static_cast<std::size_t>(detail::imageCallsLogged());
  return a;
}

namespace detail {

void noteMade(const char* kind, const void* object) {
  if (!object) return;
  Ledger& l = ledger();
  std::lock_guard<std::mutex> g(l.m);
  l.live[kind].insert(object);
  ++l.made;
}

bool noteFreed(const char* kind, const void* object) {
  if (!object) return false;
  Ledger& l = ledger();
  std::lock_guard<std::mutex> g(l.m);
  if (l.live[kind].erase(object) == 0) {
    ++l.badFrees;
    return false;
  }
  ++l.freed;
  return true;
}

GPContext* makeContext() {
  GPContext* ctx = GP(gp_context_new());
  noteMade("GPContext", ctx);
  return ctx;
}

void dropContext(GPContext* ctx) {
  if (noteFreed("GPContext", ctx)) GP(gp_context_unref(ctx));
}

Camera* makeCamera() {
  Camera* camera = nullptr;
  if (GP(gp_camera_new(&camera)) < GP_OK) return nullptr;
  noteMade("Camera", camera);
  return camera;
}

void dropCamera(Camera* camera, GPContext* ctx, bool opened) {
  // This check must come before gp_camera_exit: on a second drop the pointer may already be dead.
  if (!noteFreed("Camera", camera)) return;
  if (opened) (void)GP(gp_camera_exit(camera, ctx));
  (void)GP(gp_camera_unref(camera));
}

CameraAbilitiesList* makeAbilities() {
  CameraAbilitiesList* list = nullptr;
  if (GP(gp_abilities_list_new(&list)) < GP_OK) return nullptr;
  noteMade("CameraAbilitiesList", list);
  (void)GP(gp_abilities_list_load(list, nullptr));
  return list;
}

void dropAbilities(CameraAbilitiesList* list) {
  if (noteFreed("CameraAbilitiesList", list)) (void)GP(gp_abilities_list_free(list));
}

GPPortInfoList* makePorts() {
  GPPortInfoList* list = nullptr;
  if (GP(gp_port_info_list_new(&list)) < GP_OK) return nullptr;
  noteMade("GPPortInfoList", list);
  (void)GP(gp_port_info_list_load(list));
  return list;
}

void dropPorts(GPPortInfoList* list) {
  if (noteFreed("GPPortInfoList", list)) (void)GP(gp_port_info_list_free(list));
}

CameraList* makeList() {
  CameraList* list = nullptr;
  if (GP(gp_list_new(&list)) < GP_OK) return nullptr;
  noteMade("CameraList", list);
  return list;
}

void dropList(CameraList* list) {
  if (noteFreed("CameraList", list)) (void)GP(gp_list_free(list));
}

CameraWidget* readWidget(Camera* camera, GPContext* ctx, const char* name, int* result) {
  CameraWidget* widget = nullptr;
  int r = GP(gp_camera_get_single_config(camera, name, &widget, ctx));
  // Stored before the failure test, so a caller that gets null can still tell a lost link from a
  // missing widget.
  if (result) *result = r;
  if (r < GP_OK) return nullptr;
  noteMade("CameraWidget", widget);
  return widget;
}

void dropWidget(CameraWidget* widget) {
  if (noteFreed("CameraWidget", widget)) (void)GP(gp_widget_free(widget));
}

CameraFile* makeFile(CameraFileHandler* handler, void* priv) {
  CameraFile* file = nullptr;
  if (GP(gp_file_new_from_handler(&file, handler, priv)) < GP_OK) return nullptr;
  noteMade("CameraFile", file);
  return file;
}

CameraFile* makePlainFile() {
  CameraFile* file = nullptr;
  if (GP(gp_file_new(&file)) < GP_OK) return nullptr;
  noteMade("CameraFile", file);
  return file;
}

void dropFile(CameraFile* file) {
  if (noteFreed("CameraFile", file)) (void)GP(gp_file_unref(file));
}

void noteEventData(const void* data) { noteMade("event data", data); }

void dropEventData(void* data) {
  // libgphoto2 hands event data over as malloc'd memory, hence free and not delete.
  if (noteFreed("event data", data)) std::free(data);
}

}  // namespace detail
}  // namespace crgp
