// Command-line driver for the differential tests: replays a job written by the Node side
// (updates in a given order and batching) into a ydoc::Doc and reports what the document
// says after every step, for the Node side to check against yjs.
//
//   ydoc_interop JOB.json OUT.json
//
// Job: {"roots": [{"name", "kind": map|array|text|xml}], "steps": [[b64 update, ...], ...],
//       "lagging": [b64 state vector, ...]}
// Each step is one write transaction applying its updates in order.
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ydoc/ydoc.hpp"

using json = nlohmann::ordered_json;

namespace {

const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns three bytes at a time into four digits of six bits, highest first, and pads the tail. The
// one byte 0x4D becomes v = 0x4D0000, whose top two groups are 19 and 16, so the result is "TQ==".
std::string b64(std::span<const std::uint8_t> in) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // on inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(kB64[(v >> (6 * k)) & 63]);
  }
  if (i + 1 == in.size()) {
    std::uint32_t v = in[i] << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Shifts six bits in per digit and takes a byte out whenever eight are waiting. "TQ==" gives 19,
// then 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 0x4D, and the four bits left over are
// dropped. Used-up bits stay in v, but the mask hides them and later shifts push them out.
std::vector<std::uint8_t> unb64(const std::string& s) {
  std::vector<std::uint8_t> out;
  std::uint32_t v = 0;
  int bits = 0;
  for (char c : s) {
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminating NUL, so a NUL in the input needs its own test or it would
    // count as digit 64. Padding and characters outside the alphabet are skipped, not reported.
    if (c == '=' || !p || !c) continue;
    v = (v << 6) | static_cast<std::uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((v >> bits) & 0xFF));
    }
  }
  return out;
}

json any_to_json(const ydoc::Any& a) {
  // Through the JSON text, so numbers, bytes and undefined map the way JSON.stringify does.
  return json::parse(a.is_undefined() ? std::string("null") : a.to_json());
}

// Reads the roots named in the job without creating them: one the document lacks comes out as the
// empty value of its kind, so both sides can compare it. A root of an unknown kind is left out of
// the result.
json roots_json(const ydoc::Doc& doc, const json& roots) {
  json out = json::object();
  for (const auto& r : roots) {
    std::string name = r["name"], kind = r["kind"];
    if (kind == "map") {
      auto m = doc.get_map(name);
      out[name] = m ? any_to_json(m->to_any()) : json::object();
    } else if (kind == "array") {
      auto a = doc.get_array(name);
      out[name] = a ? any_to_json(a->to_any()) : json::array();
    } else if (kind == "text") {
      auto t = doc.get_text(name);
      json delta = json::array();
      if (t)
        for (auto& op : t->to_delta()) {
          json o;
          o["insert"] = any_to_json(op.insert.to_any());
          // A run without formatting has no "attributes" key at all, rather than an empty object.
          if (!op.attributes.empty()) o["attributes"] = any_to_json(ydoc::Any(op.attributes));
          delta.push_back(o);
        }
      out[name] = {{"string", t ? t->to_string() : ""}, {"delta", delta}};
    } else if (kind == "xml") {
      auto x = doc.get_xml_fragment(name);
      out[name] = x ? x->to_xml_string() : "";
    }
  }
  return out;
}

// Builds the value for a local edit. Every number becomes a double, integers included, and an
// object with a "$bytes" key stands for a byte string, e.g. {"$bytes": [1, 2]}; its other keys are
// ignored, so a plain map cannot use that key.
ydoc::Any json_to_any(const json& j) {
  if (j.is_null()) return ydoc::Any(ydoc::Null{});
  if (j.is_boolean()) return ydoc::Any(j.get<bool>());
  if (j.is_number()) return ydoc::Any(j.get<double>());
  if (j.is_string()) return ydoc::Any(j.get<std::string>());
  if (j.is_array()) {
    ydoc::AnyArray a;
    for (const auto& x : j) a.push_back(json_to_any(x));
    return ydoc::Any(std::move(a));
  }
  if (j.contains("$bytes")) return ydoc::Any(j["$bytes"].get<std::vector<std::uint8_t>>());
  // Pairs in a vector keep the key order of the job up to js_object_from_pairs; ordered_json
  // preserved it while parsing.
  std::vector<std::pair<std::string, ydoc::Any>> m;
  for (auto it = j.begin(); it != j.end(); ++it) m.emplace_back(it.key(), json_to_any(it.value()));
  return ydoc::Any(ydoc::js_object_from_pairs(std::move(m)));
}

ydoc::AnyMap attrs_of(const json& op) {
  // The contains test must come first: operator[] on a const json requires the key to exist. Where
  // attrs is given it must be a plain object, as the map is dereferenced below.
  if (!op.contains("attrs") || op["attrs"].is_null()) return {};
  return *json_to_any(op["attrs"]).as_map();
}

// Executes one local edit; returns an error text or "".
std::string run_op(ydoc::Doc& doc, const json& op) {
  std::string o = op["op"];
  // Brings the different result types to the one convention of run_op: an empty string for
  // success, the message for a failure.
  auto err = [](const auto& r) { return r ? std::string() : r.error().message; };
  if (o == "mapSet") {
    doc.map("map").set(op["key"].get<std::string>(), json_to_any(op["value"]));
  } else if (o == "mapDelete") {
    doc.map("map").remove(op["key"].get<std::string>());
  } else if (o == "mapSetMap") {
    auto m = doc.map("map").set_map(op["key"].get<std::string>());
    for (auto it = op["entries"].begin(); it != op["entries"].end(); ++it)
      m.set(it.key(), json_to_any(it.value()));
  } else if (o == "arrInsert") {
    std::vector<ydoc::Any> v;
    for (const auto& x : op["values"]) v.push_back(json_to_any(x));
    return err(doc.array("arr").insert(op["index"], std::move(v)));
  } else if (o == "arrDelete") {
    return err(doc.array("arr").remove(op["index"], op["len"]));
  } else if (o == "arrInsertMap") {
    auto m = doc.array("arr").insert_map(op["index"]);
    if (!m) return m.error().message;
    for (auto it = op["entries"].begin(); it != op["entries"].end(); ++it)
      m->set(it.key(), json_to_any(it.value()));
  } else if (o == "textInsert") {
    return err(doc.text("text").insert(op["index"], op["str"].get<std::string>(), attrs_of(op)));
  } else if (o == "textDelete") {
    return err(doc.text("text").remove(op["index"], op["len"]));
  } else if (o == "textFormat") {
    return err(doc.text("text").format(op["index"], op["len"], attrs_of(op)));
  } else if (o == "textEmbed") {
    return err(doc.text("text").insert_embed(op["index"], json_to_any(op["embed"]), attrs_of(op)));
  } else if (o == "xmlInsert") {
    // The element has to be in the fragment before its attributes are set and its text node is
    // added, since each step works on the handle the previous one returned. A failure part way
    // returns at once and undoes nothing here.
    auto t = doc.transact();
    auto el = doc.xml_fragment("xml").insert_element(op["index"], op["name"].get<std::string>());
    if (!el) return el.error().message;
    for (auto it = op["attrs"].begin(); it != op["attrs"].end(); ++it)
      el->set_attribute(it.key(), json_to_any(it.value()));
    auto tx = el->insert_text(0);
    if (!tx) return tx.error().message;
    return err(tx->insert(0, op["str"].get<std::string>()));
  } else if (o == "xmlDelete") {
    return err(doc.xml_fragment("xml").remove(op["index"], op["len"]));
  } else {
    return "unknown op " + o;
  }
  return {};
}

}  // namespace

// Works in a fixed order: replay the steps, record the roots and the lagging diffs, then run the
// local edits. Errors from updates and edits go into OUT.json and leave the exit status at 0; only
// a wrong argument count gives 2.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ydoc_interop JOB.json OUT.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  json job = json::parse(in);
  ydoc::Doc doc(job.value("client", 999999));
  // Shared by both loops: the callback appends each update the document emits, and the loops clear
  // it before opening a transaction. It is declared before the subscription, so it outlives the
  // callback that refers to it.
  std::vector<std::string> observed;
  auto sub =
      doc.observe_update_v1([&](std::span<const std::uint8_t> u) { observed.push_back(b64(u)); });
  json steps = json::array();
  for (const auto& step : job["steps"]) {
    observed.clear();
    json errors = json::array();
    {
      // The inner block ends the transaction before the observed updates and the document state
      // are read below.
      auto t = doc.transact();
      for (const auto& u : step) {
        auto bytes = unb64(u.get<std::string>());
        auto r = t.apply_update_v1(bytes);
        // A refused update is noted and the rest of the step still applies, so the position in
        // errors does not tell which update failed.
        if (!r) errors.push_back(r.error().message);
      }
    }
    json s;
    s["observed"] = observed;
    s["errors"] = errors;
    s["sv"] = b64(doc.state_vector_v1());
    s["full"] = b64(doc.full_state_v1());
    s["pendingStructs"] = doc.has_pending_structs();
    s["pendingDs"] = doc.has_pending_delete_set();
    // With rootsEveryStep false only the roots after the last step are written, which keeps the
    // output of long jobs smaller.
    if (job.value("rootsEveryStep", true)) s["roots"] = roots_json(doc, job["roots"]);
    steps.push_back(s);
  }
  json out;
  out["steps"] = steps;
  out["roots"] = roots_json(doc, job["roots"]);
  json diffs = json::array();
  for (const auto& sv : job["lagging"]) {
    auto d = doc.diff_v1(unb64(sv.get<std::string>()));
    // A failed diff keeps its place, so diffs[i] belongs to lagging[i]. "ERROR" has five
    // characters and cannot be mistaken for padded base64, whose length is a multiple of four.
    diffs.push_back(d ? b64(*d) : std::string("ERROR"));
  }
  out["diffs"] = diffs;
  // Local writes after the replay: one transaction per edit, its update recorded.
  json op_updates = json::array();
  json op_errors = json::array();
  for (const auto& op : job.value("ops", json::array())) {
    observed.clear();
    std::string e;
    {
      auto t = doc.transact();
      e = run_op(doc, op);
    }
    // Only failures are listed here, while opUpdates gets one entry per edit, an empty list if
    // nothing was emitted; the two arrays therefore do not line up by index.
    if (!e.empty()) op_errors.push_back(e);
    op_updates.push_back(observed);
  }
  out["opUpdates"] = op_updates;
  out["opErrors"] = op_errors;
  out["afterOps"] = roots_json(doc, job["roots"]);
  std::ofstream o(argv[2]);
  o << out.dump();
  return 0;
}
