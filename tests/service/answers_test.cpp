/*
 * Runs answer_problem on small service answers, one table row per case. Each body is parsed first,
 * then checked against the shape expected for its answer kind. The result is an empty string for a
 * usable answer, or a message that starts with the path of the part at fault.
 */
#include <gtest/gtest.h>

#include "json/reader.h"
#include "service/client.h"

namespace folvane::service {
namespace {

// kind selects which shape the body is checked against, so the same body can be usable for one
// kind and not for another.
struct answer_case {
    answer_kind kind;
    const char* body;
    const char* problem;  // "" when usable
};

class AnswerCheck : public ::testing::TestWithParam<answer_case> {};

TEST_P(AnswerCheck, FindsWhatTheWalkCannotUse) {
    const answer_case& c = GetParam();
    json::parse_result parsed = json::parse(c.body);
    // Stops on a body that is not valid JSON, so that a mistake in the table is not taken for a
    // finding of answer_problem.
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(answer_problem(c.kind, parsed.doc), c.problem);
}

// For id and title only presence counts: null, a number or a string all pass. Containers must also
// have the right type, so "articles": null is reported as not an array and not as missing.
// html_body may be null but not absent. A content block needs a type once its url is a string,
// while {"url": null} passes without one. Indexes in paths start at 0, so sites[1] is the second
// site.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerCheck,
    ::testing::Values(
        answer_case{answer_kind::sites, R"({"sites": [{"id": 1, "title": "A"}, {"id": "x", "title": 2}]})", ""},
        answer_case{answer_kind::sites, R"([])", "the answer is not an object"},
        answer_case{answer_kind::sites, R"({"site": []})", "sites is missing"},
        answer_case{answer_kind::sites, R"({"sites": {}})", "sites is not an array"},
        answer_case{answer_kind::sites, R"({"sites": [{"id": 1, "title": "A"}, {"id": 2}]})", "sites[1].title is missing"},
        answer_case{answer_kind::sites, R"({"sites": [3]})", "sites[0] is not an object"},
        answer_case{answer_kind::site, R"({"site": {"manuals": [{"id": 1, "title": null}]}})", ""},
        answer_case{answer_kind::site, R"({"site": []})", "site is not an object"},
        answer_case{answer_kind::site, R"({"site": {"manuals": [{"title": "x"}]}})", "site.manuals[0].id is missing"},
        answer_case{answer_kind::manual, R"({"manual": {"title": "M", "chapters": []}})", ""},
        answer_case{answer_kind::manual, R"({"manual": {"chapters": []}})", "manual.title is missing"},
        answer_case{answer_kind::manual, R"({"manual": {"title": "M"}})", "manual.chapters is missing"},
        answer_case{answer_kind::chapter, R"({"chapter": {"articles": [{"id": 1, "title": "a"}]}})", ""},
        answer_case{answer_kind::chapter, R"({"chapter": {"articles": null}})", "chapter.articles is not an array"},
        answer_case{answer_kind::article,
                    R"({"article": {"id": 1, "title": "t", "html_body": null, "content_blocks": [{"url": null}, {"type": "X", "url": "u"}]}})",
                    ""},
        answer_case{answer_kind::article, R"({"article": {"id": 1, "title": "t", "content_blocks": []}})",
                    "article.html_body is missing"},
        answer_case{answer_kind::article, R"({"article": {"id": 1, "title": "t", "html_body": "", "content_blocks": [1]}})",
                    "article.content_blocks[0] is not an object"},
        answer_case{answer_kind::article,
                    R"({"article": {"id": 1, "title": "t", "html_body": "", "content_blocks": [{"url": "u"}]}})",
                    "article.content_blocks[0].type is missing"}));

}  // namespace
}  // namespace folvane::service
