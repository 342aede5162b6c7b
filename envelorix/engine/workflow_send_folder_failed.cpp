// What a send-from-folder run remembers of files whose mail failed, and of parked files.

#include "envelorix/engine/workflow_send_folder_failed.h"

#include "envelorix/engine/workflow_send_folder_run.h"

namespace envelorix::send_folder_detail {

using namespace file_moves;

namespace {

const Json *member_of(const Json &object, const char *name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool FailedFiles::at_limit(const QString &key, const QString &fingerprint) const {
    const Json &failed = runtime_map(_workflow, "failed_files");
    auto it = failed.find(key.toStdString());
    if (it == failed.end() || !it->is_object()) return false;
    return config_text(*it, "fingerprint") == fingerprint && config_number(*it, "attempts", 0) >= _hooks.retry_limit();
}

int FailedFiles::remember_attempt(const QString &key, const QString &fingerprint, bool final_error) {
    Json &failed = runtime_map(_workflow, "failed_files");
    Json entry = failed.contains(key.toStdString()) ? failed[key.toStdString()] : Json();
    if (!entry.is_object() || config_text(entry, "fingerprint") != fingerprint)
        entry = Json{{"fingerprint", fingerprint}, {"attempts", 0}, {"error_report_sent", false}};
    const qint64 attempts = final_error ? _hooks.retry_limit() : config_number(entry, "attempts", 0) + 1;
    entry["attempts"] = attempts;
    failed[key.toStdString()] = entry;
    _hooks.touch(key, false);
    _hooks.cap();
    return int(attempts);
}

void FailedFiles::mark_parked(const QString &key, const QString &fingerprint) {
    Json &failed = runtime_map(_workflow, "failed_files");
    auto it = failed.find(key.toStdString());
    // An entry of the file as it is keeps its report flag; a parked file has used its attempts.
    if (it != failed.end() && it->is_object() && config_text(*it, "fingerprint") == fingerprint) {
        if (config_number(*it, "attempts", 0) >= _hooks.retry_limit()) return;
        (*it)["attempts"] = _hooks.retry_limit();
    } else {
        failed[key.toStdString()] =
            Json{{"fingerprint", fingerprint}, {"attempts", _hooks.retry_limit()}, {"error_report_sent", false}};
    }
    _hooks.touch(key, false);
}

FailedFiles::Parked FailedFiles::parked(const QString &key, const QString &path) const {
    const Json &failed = runtime_map(_workflow, "failed_files");
    auto it = failed.find(key.toStdString());
    if (it == failed.end() || !it->is_object()) return Parked::InPlace;
    if (const Json *in_place = member_of(*it, "parked_in_place"); in_place && in_place->is_boolean() && in_place->get<bool>())
        return Parked::InPlace;
    const Json *moved = member_of(*it, "moved_to_error_folder");
    if (moved && moved->is_boolean()) {
        if (moved->get<bool>()) return Parked::Moved;
        // A park whose move was under way when a run ended is finished only while the file in
        // the watched folder is still the entry that move began with, same number and same
        // status-change moment; any other (renamed out and back, or a copy) went to the error
        // folder and was put back by the user, and goes out once more.
        const Json *began = member_of(*it, "move_began_with");
        if (path.isEmpty() || !began || !began->is_string() || began->get_ref<const std::string &>().empty())
            return Parked::MoveUnderWay;
        const std::string now = _hooks.witness(path);
        return !now.empty() && now != began->get_ref<const std::string &>() ? Parked::Moved : Parked::MoveUnderWay;
    }
    // The earlier version noted neither, and moved every file it parked into an error folder
    // that was not the file's own: one in the watched folder now was brought back.
    if (!moved && !path.isEmpty() && !same_file(_hooks.error_target(path), path)) return Parked::Moved;
    return Parked::InPlace;
}

void FailedFiles::note_parked_in_place(const QString &key) {
    Json &failed = runtime_map(_workflow, "failed_files");
    auto it = failed.find(key.toStdString());
    if (it == failed.end() || !it->is_object()) return;
    (*it)["parked_in_place"] = true;
    _hooks.touch(key, false);
}

void FailedFiles::note_parked_move(const QString &key, bool done, const QString &path) {
    Json &failed = runtime_map(_workflow, "failed_files");
    auto it = failed.find(key.toStdString());
    if (it == failed.end() || !it->is_object()) return;
    (*it)["moved_to_error_folder"] = done;
    const std::string witness = done || path.isEmpty() ? std::string() : _hooks.witness(path);
    if (witness.empty())
        it->erase("move_began_with");
    else
        (*it)["move_began_with"] = witness;
    _hooks.touch(key, false);
}

void FailedFiles::confirm_parks_of_absent_files(const std::set<std::string> &present) {
    const Json &failed = runtime_map(_workflow, "failed_files");
    std::vector<QString> gone;
    for (auto it = failed.begin(); it != failed.end(); ++it)
        if (parked(QString::fromStdString(it.key())) == Parked::MoveUnderWay && !present.count(it.key()))
            gone.push_back(QString::fromStdString(it.key()));
    for (const QString &key : gone) note_parked_move(key, true);
}

void FailedFiles::clear(const QString &key) {
    runtime_map(_workflow, "failed_files").erase(key.toStdString());
    _hooks.touch(key, true);
}

}  // namespace envelorix::send_folder_detail
