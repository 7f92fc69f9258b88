#pragma once
// The journal as the page browses it: transfers by day and phone, pages of summaries, one
// transfer in full and the calendar of a month. Queries never write a file.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "journal/history_summary.hpp"
#include "journal/run_list.hpp"
#include "records/journal_inputs.hpp"
#include "records/journal_results.hpp"
#include "service/service_client.hpp"

namespace quindal::history {

// The local day of a start time: year-month-day, the year at least four digits. Defined for every
// start time and offset (minutes, UTC minus local time).
std::string day_key(std::uint64_t started_at, std::int32_t tz_offset);

// A run shown for an attempt still under way.
records::Run run_of_live(const records::Live& live, std::uint64_t now);

// Groups stored runs and running attempts into transfers, newest first. The transfers point into
// `stored` and `running`, which must outlive them.
std::vector<Transfer> collect_transfers(const std::vector<records::Run>& stored, const std::vector<records::Run>& running,
                                        std::int32_t tz_offset);
// The same over the journal's own list, every run of which it reads whole.
std::vector<Transfer> collect_transfers(const RunList& stored, const std::vector<records::Run>& running,
                                        std::int32_t tz_offset);
bool compare_transfers(const Transfer& a, const Transfer& b);
bool matches_transfer_query(const records::TransferQuery& query, const Summary& summary);

using Calendar = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

std::expected<Calendar, CommandError> history_calendar(AppHandle& app, HistoryControl& control, std::string_view month,
                                                       std::int32_t tz_offset);
std::expected<records::TransfersPage, CommandError> history_transfers(AppHandle& app, HistoryControl& control,
                                                                      const records::TransferQuery& query);
std::expected<records::TransferDetail, CommandError> history_transfer(AppHandle& app, HistoryControl& control,
                                                                      std::string_view key, std::int32_t tz_offset);
// The account fingerprint of an e-mail hash, or none; never fails.
std::optional<std::string> history_account_fp(service::ServiceClient& service, std::string_view hash);

} // namespace quindal::history
