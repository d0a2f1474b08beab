// The fetch-ahead's planning against a scripted source of requests: answers arrive after a set
// number of waits, a request may be held like one that waits after a busy answer, and a body kept
// aside may fail to be written. A small walk drives it exactly as the export's walk does.
#include "service/fetch_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/portable.h"

namespace fs = std::filesystem;

namespace folvane::service {
namespace {

// Site 1, manual 10, chapters 100 and 101 of six articles each, every article two files.
std::map<std::string, std::string> account() {
    std::map<std::string, std::string> docs;
    docs["sites"] = R"({"sites": [{"id": 1, "title": "S"}, {"id": 2, "title": "Other"}]})";
    docs["sites/2"] = R"({"site": {"manuals": []}})";
    docs["sites/1"] = R"({"site": {"manuals": [{"id": 10, "title": "M"}]}})";
    docs["sites/1/manuals/10"] =
        R"({"manual": {"title": "M", "chapters": [{"id": 100, "title": "C"}, {"id": 101, "title": "D"}]}})";
    for (int c : {100, 101}) {
        std::string list;
        for (int a = 0; a < 6; ++a) {
            std::string id = std::to_string(c * 10 + a);
            list += (a ? ", " : "") + std::string(R"({"id": )") + id + R"(, "title": "A"})";
            docs["sites/1/articles/" + id] =
                R"({"article": {"id": )" + id + R"(, "title": "A", "html_body": "", "content_blocks": [)"
                R"({"type": "ImageContent", "url": "https://f/)" + id + R"(.png"}, {"type": "ImageContent", "url": "ftp://f/x"},)"
                R"( {"type": "AttachmentContent", "url": "https://f/)" + id + R"(.pdf"}]}})";
        }
        docs["sites/1/chapters/" + std::to_string(c)] = R"({"chapter": {"articles": [)" + list + "]}}";
    }
    return docs;
}

struct scripted_source {
    std::map<std::string, std::string> docs = account();
    std::map<std::string, int> delay;  // waits before the answer (default 1)
    int hold_until = 0;                // API answers wait for this many waits at least (a hold)
    // Bodies that fit on the disk at once (-1: any number); one more fails with ENOSPC.
    int disk_room = -1;
    std::string disk;  // the folder that holds them
    bool write_failed = false;

    int bodies_on_disk() const {
        int count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(disk))
            if (entry.path().filename().string().rfind(".folvane-download-", 0) == 0 && entry.file_size() > 0) ++count;
        return count;
    }

    struct request {
        std::string what;
        bool api = false;
        int due = 0;
        fsutil::temp_file file;
    };
    std::map<ticket, request> open;  // in flight
    std::map<ticket, reply> finished;
    ticket next = 1;
    int clock = 0;
    std::vector<std::string> log;  // every request, in the order made
    std::vector<std::string> cancelled;
    int most_in_flight = 0;
    std::function<void(const std::string&)> on_request;

    ticket add(request r) {
        if (on_request) on_request(r.what);
        log.push_back(r.what);
        int wait = delay.count(r.what) ? delay[r.what] : 1;
        r.due = std::max(clock + wait, r.api ? hold_until : 0);
        open.emplace(next, std::move(r));
        most_in_flight = std::max(most_in_flight, static_cast<int>(open.size()));
        return next++;
    }

    void tick() {
        ++clock;
        for (auto it = open.begin(); it != open.end();) {
            if (it->second.due > clock) {
                ++it;
                continue;
            }
            request& r = it->second;
            reply answer;
            answer.transport_ok = true;
            answer.status = 200;
            if (r.api) {
                answer.body = docs.at(r.what);
            } else if (disk_room >= 0 && bodies_on_disk() >= disk_room) {
                answer.write_error = ENOSPC;
                write_failed = true;
            } else {
                std::string body = "body of " + r.what;
                // As a transfer does: a body that cannot be written ends it with that error.
                if (int error = r.file.write(body.data(), body.size())) answer.write_error = error;
                else answer.file = std::move(r.file);
            }
            finished.emplace(it->first, std::move(answer));
            it = open.erase(it);
        }
    }

    request_source source() {
        return request_source{
            [this](const std::string& endpoint) { 
                request r;
                r.what = endpoint;
                r.api = true;
                return add(std::move(r));
            },
            [this](const download_item& item, const download_conditions& conditions, fsutil::temp_file into) {
                request r;
                r.what = item.url + (conditions.any() ? " if " + conditions.if_none_match : "");
                r.file = std::move(into);
                return add(std::move(r));
            },
            [this] { return static_cast<int>(open.size()); },
            [this](ticket id) { return finished.count(id) > 0; },
            [this] { tick(); },
            [this](ticket id) {
                reply r = std::move(finished.at(id));
                finished.erase(id);
                return r;
            },
            [this](ticket id) {
                if (open.count(id)) cancelled.push_back(open.at(id).what);
                open.erase(id);
                finished.erase(id);
            },
        };
    }
};

struct FetchAheadPlan : ::testing::Test {
    std::string out = testing_support::make_scratch_folder("folvane-ahead");
    std::string files = out + "/files";
    scripted_source service;
    std::vector<std::string> asked;  // what the walk asked for, in order
    std::vector<std::string> got;    // what it received (endpoint or body)
    std::function<void(fetch_ahead&)> after_each;  // called after each article's files

    void SetUp() override {
        fs::create_directories(files);
        service.disk = out;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(out, ignored);
    }

    // What the export's walk does, through the same tree description.
    void walk(fetch_ahead& fetcher, const node& at, const walk_filters& filters) {
        asked.push_back(at.endpoint());
        document_result doc = fetcher.document(at);
        ASSERT_FALSE(doc.failure) << doc.failure->line;
        got.push_back(at.endpoint());
        if (at.kind == answer_kind::article) {
            for (const download_item& item : downloads_of(doc.doc)) {
                if (!item.fetched) continue;
                asked.push_back(item.url);
                download_result file = fetcher.download(item, files, {});
                ASSERT_EQ(file.outcome, download_outcome::fetched) << item.url;
                // Complete and closed: waiting for the walk costs no descriptor.
                EXPECT_EQ(file.file.descriptor(), -1) << item.url;
                got.push_back(file.file.size() == ("body of " + item.url).size() ? item.url : "wrong size");
            }
            if (after_each) after_each(fetcher);
            return;
        }
        for (const child& c : children(at, doc.doc, filters)) walk(fetcher, c.at, filters);
    }

    void run(int jobs, const walk_filters& filters = {}) {
        fetch_ahead fetcher(service.source(), filters, jobs, out);
        walk(fetcher, account_root(), filters);
    }
};

TEST_F(FetchAheadPlan, OneAtATimeRequestsExactlyWhatTheWalkAsksWhenItAsks) {
    service.on_request = [&](const std::string& what) { EXPECT_EQ(what, asked.back()); };
    run(1, {"1", "", ""});
    EXPECT_EQ(service.log, asked);
    EXPECT_EQ(got, asked);
    EXPECT_EQ(service.most_in_flight, 1);
    EXPECT_EQ(service.log.size(), 1u + 1 + 1 + 2 + 12 + 24);
}

struct timing_case {
    const char* name;
    std::map<std::string, int> delay;
    int hold_until;
    int ahead_per_job;  // requests made and not yet taken by the walk, at most
};

// However the answers come, the walk gets its own order, every request is made once and in the
// walk's order, and at most `jobs` are in flight. Answers that come in order keep the requests
// within 4 per job ahead of the walk; a late answer brings near items that go before later ones
// already made, within 6 times that.
TEST_F(FetchAheadPlan, AnswersInAnyOrderReachTheWalkInItsOrder) {
    const timing_case cases[] = {
        {"at once", {}, 0, 4},
        {"late early ones", {{"sites/1/chapters/100", 6}, {"sites/1/articles/1000", 9}, {"https://f/1001.png", 7}}, 0,
         24},
        {"late last ones", {{"sites/1/articles/1015", 5}, {"https://f/1014.pdf", 8}}, 0, 24},
        {"held after a busy answer", {}, 12, 4},
    };
    for (const timing_case& c : cases) {
        for (int jobs : {2, 5}) {
            SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
            service = scripted_source{};
            service.disk = out;
            service.delay = c.delay;
            service.hold_until = c.hold_until;
            asked.clear();
            got.clear();
            std::size_t most_ahead = 0;
            service.on_request = [&](const std::string&) {
                most_ahead = std::max(most_ahead, service.log.size() + 1 - asked.size());
            };
            run(jobs);
            std::vector<std::string> requested = service.log;
            EXPECT_EQ(got, asked);
            std::sort(requested.begin(), requested.end());
            std::vector<std::string> walked = asked;
            std::sort(walked.begin(), walked.end());
            EXPECT_EQ(requested, walked);
            EXPECT_LE(service.most_in_flight, jobs);
            EXPECT_GT(service.most_in_flight, 1);
            EXPECT_LE(most_ahead, static_cast<std::size_t>(c.ahead_per_job * jobs));
            EXPECT_TRUE(service.cancelled.empty());
        }
    }
}

TEST_F(FetchAheadPlan, WalkGoingAnotherWayEndsWhatWasForeseenAndGetsItsOwnRequest) {
    fetch_ahead fetcher(service.source(), {}, 4, out);
    const node root = account_root();
    ASSERT_FALSE(fetcher.document(root).failure);
    ASSERT_FALSE(fetcher.document(node{answer_kind::site, "1", "1"}).failure);
    // The manual, foreseen and requested, is skipped: a chapter is asked out of turn.
    document_result chapter = fetcher.document(node{answer_kind::chapter, "1", "101"});
    ASSERT_FALSE(chapter.failure);
    EXPECT_EQ(chapter.doc.find("chapter")->find("articles")->items().size(), 6u);
    EXPECT_FALSE(service.cancelled.empty());
    // And the plan follows the new way: its articles come from what was foreseen after it.
    int before = static_cast<int>(service.log.size());
    ASSERT_FALSE(fetcher.document(node{answer_kind::article, "1", "1010"}).failure);
    EXPECT_EQ(std::count(service.log.begin() + before, service.log.end(), "sites/1/articles/1010"), 0);
}

// A body kept aside that cannot be written is never reported: what waits is dropped, no download
// goes ahead any more, and the walk fetches each itself, as one request at a time would.
TEST_F(FetchAheadPlan, DownloadAheadMeetingAFullDiskIsFetchedAgainByTheWalk) {
    service.disk_room = 3;
    std::size_t direct_after_failure = 0;
    service.on_request = [&](const std::string& what) {
        if (!service.write_failed || what.rfind("https://", 0) != 0) return;
        // Only the walk's own, when it asks, and nothing kept aside any more.
        EXPECT_EQ(what, asked.back());
        ++direct_after_failure;
        for (const auto& entry : fs::recursive_directory_iterator(out))
            EXPECT_FALSE(entry.path().string().find(".folvane-fetch-") != std::string::npos &&
                         entry.path().filename().string().rfind(".folvane-download-", 0) == 0)
                << entry.path().string() << " before " << what;
    };
    run(4);
    EXPECT_TRUE(service.write_failed);
    EXPECT_EQ(got, asked);
    EXPECT_GT(direct_after_failure, 10u);
    EXPECT_GT(service.log.size(), asked.size());  // what failed was asked again
}

// A write of the walk's own that meets a full disk: what waits for the walk goes, nothing more
// goes ahead, and the walk gets everything as before.
TEST_F(FetchAheadPlan, MakingRoomLetsGoOfWhatWaitsOnTheDisk) {
    auto aside = [&] {
        int count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(out))
            if (entry.path().string().find(".folvane-fetch-") != std::string::npos &&
                entry.path().filename().string().rfind(".folvane-download-", 0) == 0)
                ++count;
        return count;
    };
    int made = 0;
    after_each = [&](fetch_ahead& fetcher) {
        if (got.back() != "https://f/1002.pdf") return;
        EXPECT_GT(aside(), 0);
        made += fetcher.make_room();
        EXPECT_EQ(aside(), 0);
        made += fetcher.make_room();  // nothing left to let go
    };
    run(8);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(got, asked);
    EXPECT_EQ(aside(), 0);
}

// With nothing kept aside, a file of the walk's own that cannot be made is the walk's failure.
// The file is made when the body comes, so the request has gone by then.
TEST_F(FetchAheadPlan, OwnWriteFailureIsTheWalks) {
    fetch_ahead fetcher(service.source(), {}, 4, out);
    download_item missing_folder{"https://f/1000.png", "ImageContent", true};
    download_result got_once = fetcher.download(missing_folder, out + "/no/such/folder", {});
    EXPECT_EQ(got_once.outcome, download_outcome::write_failure);
    EXPECT_EQ(got_once.error_number, ENOENT);
    EXPECT_EQ(service.log, (std::vector<std::string>{"https://f/1000.png"}));
}

TEST(FetchAheadDescriptors, FewerInFlightWhereDescriptorsWouldNotSuffice) {
    struct {
        int jobs;
        long limit;
        int fitting;
    } cases[] = {{8, -1, 8}, {64, 1024, 64}, {64, 256, 64}, {64, 128, 37}, {8, 40, 8}, {8, 24, 2}, {8, 20, 1}, {1, 10, 1}};
    for (const auto& c : cases) EXPECT_EQ(jobs_within_descriptors(c.jobs, c.limit), c.fitting) << c.limit;
}

}  // namespace
}  // namespace folvane::service
