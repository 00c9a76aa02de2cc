#pragma once
// Decoding JSON text into records straight from the parser's events, without the dynamic Value
// tree that decodeJson builds first: only the records themselves (and Value fields) are held.
//
//   std::vector<Device> list;
//   auto r = sdk::decodeJsonStream(body, list);   // same result and error text as decodeJson
//
// decodeJson sees an object's members in ascending byte order of their keys (and of duplicate
// keys only the last); this decoder gets them in document order. Wherever the order could show
// (which of several errors is reported, two keys filling one field, what a failed decode leaves
// behind), it keeps per-member notes and settles them when the object ends, so that results,
// error texts and the partial result of a failed decode are those of decodeJson.
//
// Supported types: records whose fields are Value, std::string, bool, numbers, sdk::Time,
// std::optional of those, or std::vector of any supported type including records; a record or
// a vector of them at the top. A record directly inside a record (or an optional) is not
// supported: decodeJson merges repeated members into it, which is not worth mirroring here.
// Pure and thread-safe.
//
// A decoding may leave fields out (a Keep policy, see FullDecode): a left-out member is still
// checked as decodeJson checks it, so outcome and error texts stay decodeJson's, but its value is
// not kept, and a left-out Value member (any JSON) is only read, never built.
//
// Why it exists beside decodeJson: the media server's device list is the largest input the
// driver reads (tens of megabytes at 100,000 cameras, once a minute). Building the Value tree
// first, whole or one device element at a time, costs per byte what decodeJson costs:
// bench_state's DeviceList/DecodeValidateTree takes 2.6 times the CPU of
// DeviceList/DecodeValidate (1.5 s against 0.57 s for 10,000 devices of 8 channels), which would
// take a refresh pass at 100,000 cameras from about 0.7 s to nearly 2 s of CPU. The two decoders
// are kept equal by the tests that run every case through both (record_stream_test.cpp).

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/base/error.hpp"
#include "sdk/base/record.hpp"
#include "sdk/base/value.hpp"

namespace sdk {

/// The Keep policy of a decoding that fills every field as decodeJson does.
struct FullDecode {
    /// Whether the member `name` of record type T is kept. Only fields of scalar kinds, their
    /// optionals and Value can be left out.
    template <class T>
    static constexpr bool keep(std::string_view name) {
        (void)name;
        return true;
    }
    /// Whether a list keeps decodeJson's empty elements after a failed one (else, once an
    /// element fails, the rest are only read: the outcome is the same, the partial result not).
    static constexpr bool partial = true;
};

namespace detail::stream {

class Sink;

/// What a sink wants done with a container that starts inside it.
struct Nested {
    enum class Mode { Decode, Build, Skip } mode = Mode::Skip;
    std::unique_ptr<Sink> sink;  // Decode: receives the container's contents
};

/// Receives the contents of one container being decoded (the root holds the whole document).
class Sink {
public:
    virtual ~Sink() = default;
    /// An object member's key; its value follows.
    virtual void key(std::string& k) { (void)k; }
    /// A scalar.
    virtual void value(Value&& v) = 0;
    /// A container opened with Mode::Build, as a whole.
    virtual void built(Value&& v) { value(std::move(v)); }
    /// A container starts inside this one.
    virtual Nested open(bool object) = 0;
    /// A container opened with Decode or Skip has ended; err is the Decode sink's error.
    virtual void nestedDone(std::optional<Error> err) = 0;
    /// This sink's container has ended: the error decodeJson would give for it, if any.
    virtual std::optional<Error> close() { return std::nullopt; }
};

/// Reads the text into the root sink; fails only for what json::parse rejects (strict: the
/// whole text, else its first value as json::parseFirst). A container built as a Value holds
/// doubles, or with exactIntegers the integer literals' exact values (as json::parseExact).
Result<void> run(std::string_view text, Sink& root, bool strict = true, bool exactIntegers = false);

/// Reads a text whose top should be a list, handing `element` each element built as one Value
/// (integer literals exact) with its index; once `element` returns false the rest is only
/// read. Fails as json::parse does for text that is not JSON, after the elements before the
/// fault. Otherwise gives what is at the top: an empty array for a list, an empty object for an
/// object, else the value itself.
Result<Value> readListElements(std::string_view text,
                               const std::function<bool(Value&, std::size_t)>& element);

template <class T>
struct Supported : std::bool_constant<!Reflected<T> && !IsMap<T>::value> {};
template <class T>
struct Supported<std::optional<T>> : Supported<T> {};
template <class T, class A>
struct Supported<std::vector<T, A>> : std::bool_constant<Supported<T>::value || Reflected<T>> {};

template <class T, std::size_t I>
using FieldOf = std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(T::members()).ptr))>;

template <Reflected T, class Keep>
class RecordSink;
template <class V, class Keep>
class VectorSink;

/// The error decode gives for a container of the wrong kind (decode never reads its contents).
template <class M>
Error kindError(bool object, M& t, const std::string& path) {
    Value empty = object ? Value(Value::Object{}) : Value(Value::Array{});
    auto r = decode(empty, t, path);
    return r ? Error{"json: unexpected container"} : r.error();
}

/// A scalar (or built Value) for target t; the path is made only for an error.
/// Integer literals arrive as Int or Uint values, containers built for a Value as doubles only.
template <class M, class PathFn>
std::optional<Error> putValue(Value&& v, M& t, PathFn&& path) {
    if constexpr (std::is_same_v<M, Value>) {
        t = std::move(v);
        if (t.kind() == Value::Kind::Int)
            t = Value(static_cast<double>(t.asInt()));
        else if (t.kind() == Value::Kind::Uint)
            t = Value(static_cast<double>(t.asUint()));
        return std::nullopt;
    } else {
        if constexpr (std::is_same_v<M, std::string>) {
            if (v.isString()) {
                t = std::move(v.asString());
                return std::nullopt;
            }
        }
        if (decodeWith(v, t, "", Numbers::FromJson)) return std::nullopt;
        return decodeWith(v, t, path(), Numbers::FromJson).error();
    }
}

/// A container starting where target t is decoded.
template <class Keep, class M, class PathFn>
Nested openIn(bool object, M& t, PathFn&& path, std::optional<Error>& err, const M* base) {
    (void)base;
    if constexpr (std::is_same_v<M, Value>) {
        return {Nested::Mode::Build, nullptr};
    } else if constexpr (IsOptional<M>::value) {
        if (!t) t.emplace();
        return openIn<Keep>(object, *t, path, err,
                            static_cast<const typename M::value_type*>(nullptr));
    } else if constexpr (IsVector<M>::value) {
        if (object) {
            err = kindError(object, t, path());
            return {};
        }
        t.clear();
        return {Nested::Mode::Decode, std::make_unique<VectorSink<M, Keep>>(t, path())};
    } else if constexpr (Reflected<M>) {
        if (!object) {
            err = kindError(object, t, path());
            return {};
        }
        return {Nested::Mode::Decode, std::make_unique<RecordSink<M, Keep>>(t, path(), base)};
    } else {
        err = kindError(object, t, path());
        return {};
    }
}

/// What a failed decode of one member leaves in the field: decode clears a vector before its
/// elements; other kinds fail before they change anything.
template <class M>
void applyFailed(M& f, M&& partial) {
    if constexpr (IsVector<M>::value) {
        f = std::move(partial);
    } else if constexpr (IsOptional<M>::value) {
        if (!f) f.emplace();
        if (partial) applyFailed(*f, std::move(*partial));
    }
}

template <class T>
const T& defaultValue() {
    static const T d{};
    return d;
}

template <class V, class Keep>
class VectorSink final : public Sink {
    using E = typename V::value_type;

public:
    /// With visit, each element goes to it once decoded and out holds only the current one;
    /// beforeFault: only the elements before the first failing one go to it.
    VectorSink(V& out, std::string path, const std::function<void(E&)>* visit = nullptr,
               bool beforeFault = false)
        : out_(out), path_(std::move(path)), visit_(visit), beforeFault_(beforeFault) {}

    void value(Value&& v) override {
        if (dropping()) return;
        E& e = next();
        // decodeJson leaves the elements after a fault empty
        if (!err_) err_ = putValue(std::move(v), e, [&] { return elementPath(); });
        done();
    }
    void built(Value&& v) override {
        err_ = putValue(std::move(v), out_.back(), [&] { return elementPath(); });
        done();
    }
    Nested open(bool object) override {
        if (dropping()) {
            dropped_ = true;
            return {};
        }
        E& e = next();
        if (err_) return {};
        return openIn<Keep>(
            object, e, [&] { return elementPath(); }, pending_, &defaultValue<E>());
    }
    void nestedDone(std::optional<Error> err) override {
        if (dropped_) {
            dropped_ = false;
            return;
        }
        if (!err_) err_ = err ? std::move(err) : std::move(pending_);
        pending_.reset();
        done();
    }
    std::optional<Error> close() override { return std::move(err_); }

private:
    E& next() {
        if (visit_) out_.clear();
        ++count_;
        return out_.emplace_back();
    }
    void done() {
        if (visit_ && !(beforeFault_ && err_)) (*visit_)(out_.back());
    }
    // After a failed element: the rest are not kept (nor visited) when nobody looks at them.
    bool dropping() const { return err_ && (!Keep::partial || beforeFault_); }
    std::string elementPath() const { return path_ + "[" + std::to_string(count_ - 1) + "]"; }

    V& out_;
    std::string path_;
    const std::function<void(E&)>* visit_;
    bool beforeFault_;
    bool dropped_ = false;  // the container being read is one dropping() left out
    std::size_t count_ = 0;
    std::optional<Error> err_, pending_;
};

template <Reflected T, class Keep>
class RecordSink final : public Sink {
    static constexpr auto ms = T::members();
    static constexpr std::size_t n = std::tuple_size_v<decltype(ms)>;
    static constexpr auto names = std::apply(
        [](auto... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; }, ms);
    template <std::size_t I>
    static constexpr bool kept = Keep::template keep<T>(names[I]);
    // A left-out field of a kind that cannot fail (any JSON) is an unknown member: only read.
    template <std::size_t I>
    static constexpr bool ignored = !kept<I> && std::is_same_v<FieldOf<T, I>, Value>;
    template <class M>
    struct Scalar : std::bool_constant<!IsVector<M>::value && !Reflected<M> && !IsMap<M>::value> {};
    template <class M>
    struct Scalar<std::optional<M>> : Scalar<M> {};

    // A member that filled a field: its key, its error and whether it was null.
    struct Slot {
        bool used = false, repeated = false, isNull = false;
        std::string key;
        std::optional<Error> err;
    };
    // A field filled by several members keeps each one's outcome until the object ends.
    template <class M>
    struct Occurrence {
        std::string key;
        std::optional<Error> err;
        bool isNull = false;
        M value;
    };
    template <class Seq>
    struct OccurrencesOf;
    template <std::size_t... Is>
    struct OccurrencesOf<std::index_sequence<Is...>> {
        using type = std::tuple<std::vector<Occurrence<FieldOf<T, Is>>>...>;
    };
    using Occurrences = typename OccurrencesOf<std::make_index_sequence<n>>::type;

public:
    /// base: the record's state before decoding (what a field returns to when decodeJson
    /// would not have reached it).
    RecordSink(T& out, std::string path, const T* base)
        : out_(out), base_(base ? *base : defaultValue<T>()), path_(std::move(path)) {
        static_assert(
            []<std::size_t... Is>(std::index_sequence<Is...>) {
                return (Supported<FieldOf<T, Is>>::value && ...);
            }(std::make_index_sequence<n>{}),
            "a field type the streaming decoder does not support");
        static_assert(
            []<std::size_t... Is>(std::index_sequence<Is...>) {
                return ((kept<Is> || Scalar<FieldOf<T, Is>>::value) && ...);
            }(std::make_index_sequence<n>{}),
            "only scalar and Value fields can be left out");
    }

    void key(std::string& k) override {
        key_.assign(k);
        cur_ = match(key_);
        if (cur_ < n)
            withField(cur_, [&](auto I) {
                if constexpr (ignored<I>) cur_ = n;
            });
        if (cur_ < n && slots_[cur_].used) withField(cur_, [&](auto I) { again<I>(); });
    }
    void value(Value&& v) override {
        if (cur_ == n) return;
        bool isNull = v.isNull();
        withField(cur_, [&](auto I) {
            if constexpr (kept<I>) {
                finish<I>(putValue(std::move(v), field<I>(), [&] { return memberPath(); }), isNull);
            } else {
                // Checked for its error only: the field keeps its value before the decoding.
                FieldOf<T, I> checked{};
                finish<I>(putValue(std::move(v), checked, [&] { return memberPath(); }), isNull);
            }
        });
    }
    Nested open(bool object) override {
        if (cur_ == n) return {};
        Nested r;
        withField(cur_, [&](auto I) {
            using M = FieldOf<T, I>;
            if constexpr (kept<I>) {
                r = openIn<Keep>(
                    object, field<I>(), [&] { return memberPath(); }, pending_,
                    static_cast<const M*>(nullptr));
            } else {
                // A scalar field: a container is its error, read without being decoded.
                M checked{};
                r = openIn<Keep>(
                    object, checked, [&] { return memberPath(); }, pending_,
                    static_cast<const M*>(nullptr));
            }
        });
        return r;
    }
    void nestedDone(std::optional<Error> err) override {
        if (cur_ == n) return;
        if (!err) err = std::move(pending_);
        pending_.reset();
        withField(cur_, [&](auto I) { finish<I>(std::move(err), false); });
    }

    std::optional<Error> close() override {
        // decodeJson stops at the first failing member in key order: find it.
        const std::string* firstKey = nullptr;
        std::optional<Error>* first = nullptr;
        auto consider = [&](const std::string& k, std::optional<Error>& e) {
            if (e && (!firstKey || k < *firstKey)) {
                firstKey = &k;
                first = &e;
            }
        };
        for (std::size_t i = 0; i < n; ++i)
            if (slots_[i].used && !slots_[i].repeated) consider(slots_[i].key, slots_[i].err);
        if (occurrences_)
            withEachField([&](auto I) {
                if (!slots_[I].repeated) return;
                auto& occ = std::get<I>(*occurrences_);
                std::stable_sort(occ.begin(), occ.end(),
                                 [](const auto& a, const auto& b) { return a.key < b.key; });
                forLast(occ, [&](auto& o) { consider(o.key, o.err); });
            });

        // Fields filled by one member hold their value already; the others are settled in key
        // order; after a fault, members beyond it are undone.
        withEachField([&](auto I) {
            auto& s = slots_[I];
            if (!s.used) return;
            auto& f = field<I>();
            if (!s.repeated) {
                if (firstKey && s.key > *firstKey) f = base_.*(std::get<I>(ms).ptr);
                return;
            }
            f = base_.*(std::get<I>(ms).ptr);
            bool stop = false;
            forLast(std::get<I>(*occurrences_), [&](auto& o) {
                if (stop || (firstKey && o.key > *firstKey)) return;
                if (o.err) {
                    applyFailed(f, std::move(o.value));
                    stop = true;
                } else if (o.isNull) {
                    (void)decode(Value(), f, "");
                } else {
                    f = std::move(o.value);
                }
            });
        });
        if (!first) return std::nullopt;
        return std::move(*first);
    }

private:
    template <std::size_t I>
    auto& field() {
        return out_.*(std::get<I>(ms).ptr);
    }

    template <class F>
    static void withField(std::size_t idx, F&& f) {
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            (void)((idx == Is ? (f(std::integral_constant<std::size_t, Is>{}), true) : false) ||
                   ...);
        }
        (std::make_index_sequence<n>{});
    }
    template <class F>
    static void withEachField(F&& f) {
        [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            (f(std::integral_constant<std::size_t, Is>{}), ...);
        }
        (std::make_index_sequence<n>{});
    }
    // Of sorted occurrences with equal keys only the last counts (the tree keeps the last).
    template <class V, class F>
    static void forLast(V& occ, F&& f) {
        for (std::size_t i = 0; i < occ.size(); ++i)
            if (i + 1 == occ.size() || occ[i + 1].key != occ[i].key) f(occ[i]);
    }

    // The field for a key, as decodeRecord finds it: exact name first, then without case.
    std::size_t match(std::string_view key) {
        std::size_t idx = n;
        if (hint_ < n && names[hint_] == key) {
            idx = hint_;
        } else {
            for (std::size_t i = 0; i < n; ++i)
                if (names[i] == key) {
                    idx = i;
                    break;
                }
            if (idx == n)
                for (std::size_t i = 0; i < n; ++i)
                    if (equalFoldAscii(names[i], key)) {
                        idx = i;
                        break;
                    }
        }
        if (idx < n) hint_ = idx + 1;
        return idx;
    }

    std::string memberPath() const { return joinPath(path_, key_); }

    // A second member for field I: from now on each member's outcome is kept apart.
    template <std::size_t I>
    void again() {
        auto& s = slots_[I];
        auto& f = field<I>();
        if (!occurrences_) occurrences_ = std::make_unique<Occurrences>();
        if (!s.repeated) {
            std::get<I>(*occurrences_)
                .push_back({std::move(s.key), std::move(s.err), s.isNull, std::move(f)});
            s.repeated = true;
        }
        f = base_.*(std::get<I>(ms).ptr);
    }

    template <std::size_t I>
    void finish(std::optional<Error> err, bool isNull) {
        auto& s = slots_[I];
        if (s.repeated) {
            auto& f = field<I>();
            std::get<I>(*occurrences_).push_back({key_, std::move(err), isNull, std::move(f)});
            f = base_.*(std::get<I>(ms).ptr);
            return;
        }
        s.used = true;
        s.isNull = isNull;
        s.key = key_;
        s.err = std::move(err);
    }

    T& out_;
    const T& base_;
    std::string path_;
    std::string key_;
    std::size_t cur_ = n;   // field of the current member; n: not a field
    std::size_t hint_ = 0;  // members usually come in declaration order
    std::array<Slot, n> slots_;
    std::optional<Error> pending_;
    std::unique_ptr<Occurrences> occurrences_;
};

template <class T, class Keep>
class RootSink final : public Sink {
public:
    RootSink(T& out, const T& before) : out_(out), before_(before) {}

    void value(Value&& v) override {
        err_ = putValue(std::move(v), out_, [] { return std::string(); });
    }
    Nested open(bool object) override {
        return openIn<Keep>(
            object, out_, [] { return std::string(); }, err_, &before_);
    }
    void nestedDone(std::optional<Error> err) override {
        if (err) err_ = std::move(err);
    }
    std::optional<Error> close() override { return std::move(err_); }

private:
    T& out_;
    const T& before_;
    std::optional<Error> err_;
};

/// The root of decodeJsonStreamEach: a list whose elements are handed over one by one.
template <class E, class Keep>
class EachRootSink final : public Sink {
public:
    explicit EachRootSink(std::function<void(E&)> visit, bool beforeFault = false)
        : visit_(std::move(visit)), beforeFault_(beforeFault) {}

    void value(Value&& v) override {
        std::vector<E> none;
        err_ = putValue(std::move(v), none, [] { return std::string(); });
    }
    Nested open(bool object) override {
        if (object) {
            std::vector<E> none;
            err_ = kindError(object, none, "");
            return {};
        }
        return {Nested::Mode::Decode, std::make_unique<VectorSink<std::vector<E>, Keep>>(
                                          current_, "", &visit_, beforeFault_)};
    }
    void nestedDone(std::optional<Error> err) override {
        if (err) err_ = std::move(err);
    }
    std::optional<Error> close() override { return std::move(err_); }

private:
    std::function<void(E&)> visit_;
    bool beforeFault_;
    std::vector<E> current_;
    std::optional<Error> err_;
};

/// The root of decodeJsonStreamMember: an object of which one member is decoded into out.
template <class T, class Keep>
class MemberSink final : public Sink {
public:
    MemberSink(std::string_view name, T& out, const T& before)
        : name_(name), out_(out), before_(before) {}

    // A record fills a Value field from each key that names it, in byte order of the keys,
    // and keeps the last of equal keys: the value that counts is the last of the greatest key.
    void key(std::string& k) override {
        in_ = equalFoldAscii(k, name_) && (!best_ || k >= *best_);
        if (!in_) return;
        best_ = k;
        out_ = before_;
        member_.emplace(out_, before_);
    }
    void value(Value&& v) override {
        if (in_) member_->value(std::move(v));
    }
    void built(Value&& v) override {
        if (in_) member_->built(std::move(v));
    }
    Nested open(bool object) override { return in_ ? member_->open(object) : Nested{}; }
    void nestedDone(std::optional<Error> err) override {
        if (in_) member_->nestedDone(std::move(err));
    }
    std::optional<Error> close() override { return member_ ? member_->close() : std::nullopt; }

private:
    std::string_view name_;
    T& out_;
    const T& before_;
    bool in_ = false;
    std::optional<std::string> best_;
    std::optional<RootSink<T, Keep>> member_;
};

/// The document of decodeJsonStreamMember: only an object at the top is looked into.
template <class T, class Keep>
class MemberRootSink final : public Sink {
public:
    MemberRootSink(std::string_view name, T& out, const T& before)
        : name_(name), out_(out), before_(before) {}

    void value(Value&&) override {}
    Nested open(bool object) override {
        if (!object) return {};
        return {Nested::Mode::Decode, std::make_unique<MemberSink<T, Keep>>(name_, out_, before_)};
    }
    void nestedDone(std::optional<Error> err) override { err_ = std::move(err); }
    std::optional<Error> close() override { return std::move(err_); }

private:
    std::string_view name_;
    T& out_;
    const T& before_;
    std::optional<Error> err_;
};

template <class T>
struct TopLevel : std::bool_constant<Supported<T>::value || Reflected<T>> {};
// A record at the top may be null (decodeJson resets the optional then).
template <Reflected T>
struct TopLevel<std::optional<T>> : std::true_type {};

}  // namespace detail::stream

/// Parses JSON text and decodes it into out, as decodeJson does (same results, same errors,
/// same partial result on a decoding failure; out unchanged when the text is not JSON), but
/// from the parser's events: no document tree is built. With Keep, fields may be left out (see
/// FullDecode). strict: the whole text is one value; otherwise only its first value is read
/// and anything after it ignored, as json::parseFirst does.
template <class T, class Keep = FullDecode>
Result<void> decodeJsonStream(std::string_view text, T& out, bool strict) {
    static_assert(detail::stream::TopLevel<T>::value,
                  "a type the streaming decoder does not support");
    // Decoded into a copy so that a text that is not JSON leaves out as it was.
    T work = out;
    detail::stream::RootSink<T, Keep> root(work, out);
    if (auto r = detail::stream::run(text, root, strict); !r) return r;
    auto err = root.close();
    out = std::move(work);
    if (err) return std::unexpected(std::move(*err));
    return ok();
}

template <class T, class Keep = FullDecode>
Result<void> decodeJsonStream(std::string_view text, T& out) {
    return decodeJsonStream<T, Keep>(text, out, true);
}

/// Decodes one member of the JSON object that the text holds into out, as a record's Value
/// field `name` is filled by decodeJson and that value then decoded into out by decodeJson:
/// of the members whose key is `name` without regard to ASCII letter case, the last one of
/// the greatest key in byte order. Its value alone is decoded (the others are only read); a
/// text that holds no such member, or no object, leaves out as it was and succeeds. Fails for
/// a text that is not JSON (strict as in decodeJsonStream), out then unchanged.
template <class T, class Keep = FullDecode>
Result<void> decodeJsonStreamMember(std::string_view text, std::string_view name, T& out,
                                    bool strict = true) {
    static_assert(detail::stream::TopLevel<T>::value,
                  "a type the streaming decoder does not support");
    T work = out;
    detail::stream::MemberRootSink<T, Keep> root(name, work, out);
    if (auto r = detail::stream::run(text, root, strict); !r) return r;
    auto err = root.close();
    out = std::move(work);
    if (err) return std::unexpected(std::move(*err));
    return ok();
}

/// Decodes a JSON list element by element, handing each to visit as soon as it is decoded:
/// only one element is held at a time. The elements visited are those decodeJson leaves in a
/// std::vector<E> (on a decoding failure too: the partial element and empty ones after it),
/// and the result is decodeJson's; but a text found not to be JSON fails only at the point of
/// the fault, after the elements before it were visited (json::check first when that matters).
/// With Keep, fields may be left out (see FullDecode).
template <class E, class Keep = FullDecode>
Result<void> decodeJsonStreamEach(std::string_view text, std::function<void(E&)> visit) {
    detail::stream::EachRootSink<E, Keep> root(std::move(visit));
    if (auto r = detail::stream::run(text, root); !r) return r;
    if (auto err = root.close()) return std::unexpected(std::move(*err));
    return ok();
}

/// decodeJsonStreamEach that visits only the elements before the first that fails to decode
/// (the rest of the list is only read): those a decoding of each element on its own visits up
/// to the first failure. The result is decodeJsonStreamEach's.
template <class E, class Keep = FullDecode>
Result<void> decodeJsonStreamEachBeforeFault(std::string_view text, std::function<void(E&)> visit) {
    detail::stream::EachRootSink<E, Keep> root(std::move(visit), true);
    if (auto r = detail::stream::run(text, root); !r) return r;
    if (auto err = root.close()) return std::unexpected(std::move(*err));
    return ok();
}

/// decodeJson into a std::vector<E>, one element at a time (for elements of any type decodeJson
/// takes, records inside records and maps too): each decoded element goes to
/// `take` as soon as it is complete, and only that element's tree is held, never the whole
/// document's. The outcome and error text are decodeJson's; the elements before a fault have
/// been taken (decodeJson's partial list is not kept).
template <class E>
Result<void> decodeJsonEach(std::string_view text, const std::function<void(E&&)>& take) {
    std::optional<Error> fault;
    auto top = detail::stream::readListElements(text, [&](Value& v, std::size_t i) {
        E e{};
        if (auto r =
                detail::decodeWith(v, e, "[" + std::to_string(i) + "]", detail::Numbers::FromJson);
            !r) {
            fault = std::move(r.error());
            return false;
        }
        take(std::move(e));
        return true;
    });
    if (!top) return std::unexpected(top.error());
    if (fault) return std::unexpected(std::move(*fault));
    if (!top->isArray() && !top->isNull())
        return std::unexpected(detail::typeError(*top, "", "array"));
    return ok();
}

}  // namespace sdk
