// The run upload and the live-attempt upload.
#include "sync/sync_pass.hpp"

namespace quindal::sync {
namespace {

nlohmann::json body_of(const char* key, nlohmann::json entries)
{
    nlohmann::json body = nlohmann::json::object();
    body[key] = std::move(entries);
    return body;
}

} // namespace

// Sends the journal batch by batch until nothing complete is left. Progress lives only in the
// state file, so each round reads it again, and an error return leaves the offset where the last
// finished batch put it.
PassResult upload_runs(PassContext& pass)
{
    for (;;) {
        auto state = read_sync_state(pass.state);
        if (!state) return std::unexpected(state.error());
        FileBatch read = read_file_batch(pass.runs, sync_entry(*state, pass.origin, pass.computer));
        const std::uint64_t from = resume_offset(sync_entry(*state, pass.origin, pass.computer), read.length, read.head_bytes);
        // Either the offset has reached the end, or what follows it has no newline yet; such a
        // tail waits for a later pass. An oversized first line cannot stall here, since an empty
        // batch takes a line of any length.
        if (from >= read.length || read.batch.next == from) return {};

        nlohmann::json runs = nlohmann::json::array();
        nlohmann::json attempts = nlohmann::json::array();
        for (const auto& run : read.batch.runs) {
            if (run.kind) attempts.push_back(attempt_payload(run));
            else runs.push_back(run_payload(run));
        }
        // A batch of skipped lines only leaves both arrays empty: nothing is called, yet the
        // offset still moves past them.
        if (!runs.empty()) {
            auto answer = pass.service.call("/history/runs", body_of("runs", std::move(runs)), UPLOAD_ANSWER_LIMIT,
                                            pass.options.upload_timeout, pass.stop);
            if (!answer) return std::unexpected(answer.error());
        }
        if (!attempts.empty()) {
            auto answer = pass.service.call("/history/attempts", body_of("attempts", std::move(attempts)),
                                            UPLOAD_ANSWER_LIMIT, pass.options.upload_timeout, pass.stop);
            if (!answer) return std::unexpected(answer.error());
            merge_numbers(pass.app, pass.control, *answer);
        }

        // Saved only now that the service has the batch: a crash before this repeats it.
        auto saved = read_sync_state(pass.state);
        if (!saved) return std::unexpected(saved.error());
        auto& entry = sync_entry(*saved, pass.origin, pass.computer);
        entry.sent = read.batch.next;
        // Hashes no more than the sent bytes: with next at 100 and a larger HEAD_BYTES, 100 bytes
        // are hashed, so lines appended later do not change what resume_offset compares.
        entry.head = head_of(std::string_view(read.head_bytes).substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(read.batch.next, HEAD_BYTES))));
        if (auto written = write_sync_state(pass.state, *saved); !written) return std::unexpected(written.error().message);
        if (read.batch.next >= read.length) return {};
    }
}

PassResult upload_live_attempts(PassContext& pass)
{
    const std::uint64_t now = pass.wall_ms();
    // Copied so that the map's lock is not held during the service call.
    std::vector<records::Live> copies;
    {
        auto attempts = pass.control.live_map.lock();
        for (const auto& [id, attempt] : *attempts) {
            const auto& live = attempt.live;
            std::uint64_t since = live.sentAt > now ? 0 : now - live.sentAt;
            // Needs an unsent revision and at least 10000 ms since the last send; a sentAt ahead
            // of the clock counts as 0 ms rather than wrapping round.
            if (live.rev > live.sentRev && since > 9'999) copies.push_back(live);
            if (copies.size() == BATCH_RUNS) break;
        }
    }
    if (copies.empty()) return {};
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& live : copies) entries.push_back(live_attempt_payload(live));
    auto answer = pass.service.call("/history/attempts", body_of("attempts", std::move(entries)), UPLOAD_ANSWER_LIMIT,
                                    pass.options.upload_timeout, pass.stop);
    if (!answer) return std::unexpected(answer.error());
    merge_numbers(pass.app, pass.control, *answer);
    auto attempts = pass.control.live_map.lock();
    for (const auto& copy : copies) {
        auto found = attempts->find(copy.id);
        // The attempt may have left the map during the call.
        if (found == attempts->end()) continue;
        // The copy's revision, not the current one: if revision 5 was sent and the attempt is now
        // at 7, it still counts as unsent.
        found->second.live.sentRev = copy.rev;
        found->second.live.sentAt = now;
    }
    return {};
}

} // namespace quindal::sync
