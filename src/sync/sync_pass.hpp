#pragma once
// What one pass's steps share; private to the synchronisation.
#include "sync/sync.hpp"

namespace quindal::sync {

struct PassContext {
    AppHandle& app;
    history::HistoryControl& control;
    SyncService& service;
    const SyncOptions& options;
    std::stop_token stop;
    std::string origin;
    Uuid computer;
    std::filesystem::path runs;
    std::filesystem::path state;

    std::uint64_t wall_ms() const;
};

PassResult upload_runs(PassContext& pass);
PassResult upload_live_attempts(PassContext& pass);
PassResult restore_from_service(PassContext& pass);

} // namespace quindal::sync
