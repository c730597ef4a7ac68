// Structure-aware mutations of ONNX model files for the model fuzz targets.
//
// Byte mutations of a protobuf rarely parse again, so most of libFuzzer's own
// mutants would stop at the reader's first step. This mutator parses the
// input as a ModelProto, changes one to three things a broken exporter or a
// hostile file could hold (dims against a weight's bytes, declared shapes and
// types, names that resolve to nothing or twice, operators, attributes,
// subgraphs, opsets, external and sparse data) and writes it out again. Input
// that does not parse, and one mutation in eight, gets libFuzzer's byte
// mutations, so truncated and garbled files are still tried.
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

// Supplied by libFuzzer. It mutates `data` in place, may grow it up to max_size, and returns the
// new size.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using Rng = std::minstd_rand;

// Returns 0 to n - 1. The n == 0 case only avoids a modulo by zero: index 0 is still invalid in an
// empty list, so callers that index must check for emptiness first.
size_t Below(Rng& rng, size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng()) % n; }
bool OneIn(Rng& rng, unsigned n) { return rng() % n == 0; }

// N is deduced from the array, so entries can be added to the tables below without updating a
// count.
template <typename T, size_t N>
const T& Pick(Rng& rng, const T (&items)[N]) {
  return items[Below(rng, N)];
}

// Operators are picked without regard to the inputs or attributes a node has, so many results have
// the wrong arity. The last entry matches no operator and exercises the unknown-operator path.
const char* const kOperators[] = {
    "Conv", "ConvTranspose", "Relu", "LeakyRelu", "PRelu", "Sigmoid", "HardSigmoid", "Softplus", "Mul", "Add", "Sub",
    "Div", "Pow", "Sum", "Max", "Min", "Exp", "Log", "Sqrt", "Neg", "Floor", "Erf", "Clip", "Reshape", "Transpose",
    "Concat", "Split", "Slice", "Gather", "GatherND", "ScatterND", "MatMul", "Gemm", "Softmax", "Resize",
    "Upsample", "MaxPool", "AveragePool", "GlobalAveragePool", "GlobalMaxPool", "BatchNormalization",
    "InstanceNormalization", "LRN", "Flatten", "Squeeze", "Unsqueeze", "Pad", "Cast", "Identity", "Dropout",
    "Expand", "Tile", "ConstantOfShape", "Constant", "Shape", "Size", "Range", "NonZero", "Where", "Equal", "Less",
    "Greater", "Not", "And", "ReduceMean", "ReduceMax", "ReduceSum", "TopK", "ArgMax", "CumSum", "Einsum",
    "DepthToSpace", "SpaceToDepth", "QuantizeLinear", "DequantizeLinear", "If", "Loop", "Scan", "NoSuchOperator",
};

const char* const kAttributeNames[] = {
    "axis", "axes", "perm", "kernel_shape", "strides", "pads", "dilations", "group", "to", "keepdims", "mode",
    "alpha", "beta", "transA", "transB", "epsilon", "value", "k", "largest", "split", "starts", "ends", "shape",
    "auto_pad", "ceil_mode", "output_padding", "blocksize", "coordinate_transformation_mode", "then_branch",
    "else_branch", "body", "equation", "exclusive", "min", "max",
};

// The last entry is not valid UTF-8. The string value of an attribute is a bytes field in ONNX, so
// it can still carry it.
const char* const kStrings[] = {"", "NOTSET", "SAME_UPPER", "VALID", "nearest", "linear", "cubic", "half_pixel",
                                "ij,jk->ik", "DCR", "CRD", "\xff\xfe"};

const char* const kDomains[] = {"", "ai.onnx", "ai.onnx.ml", "com.microsoft", "vostrel.test"};

// External data a reader must refuse: beside the model, above it, absolute.
const char* const kLocations[] = {"weights.bin", "../weights.bin", "/dev/zero", "/etc/passwd", "a/../../b", ""};

// One time in three a small size from 0 to 16, which often still gives a loadable model; otherwise
// an edge value.
int64_t Dimension(Rng& rng) {
  // Several values sit at 32-bit limits: 2147483648 is one more than int32_t holds, and 4294967297
  // is 2^32 + 1, which becomes 1 when cut to 32 bits. A reader that narrows before it checks would
  // take that for a valid dimension.
  static const int64_t kDims[] = {0,          1,           2,           3,          4,          8,
                                  51,         64,          -1,          -2,         65535,      1 << 20,
                                  2147483647, 2147483648LL, 4294967297LL, std::numeric_limits<int64_t>::max(),
                                  std::numeric_limits<int64_t>::min()};
  return OneIn(rng, 3) ? static_cast<int64_t>(Below(rng, 17)) : Pick(rng, kDims);
}

float Real(Rng& rng) {
  // 3.4e38f is close to the largest float, so doubling it already overflows to infinity.
  static const float kReals[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-30f, 1e30f, 3.4e38f,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
  return Pick(rng, kReals);
}

// The main graph and every subgraph of its nodes' attributes, depth first.
void CollectGraphs(onnx::GraphProto* graph, std::vector<onnx::GraphProto*>& graphs) {
  // Pushed before its subgraphs, so the main graph comes first and the list is never empty.
  // MutateOnce relies on that when it indexes the list without a check.
  graphs.push_back(graph);
  for (onnx::NodeProto& node : *graph->mutable_node()) {
    for (onnx::AttributeProto& attribute : *node.mutable_attribute()) {
      // Tests has_g and not the declared type, so a subgraph is still found after MutateAttribute
      // has changed that type. The test also matters because mutable_g would create an empty graph
      // where there was none.
      if (attribute.has_g()) CollectGraphs(attribute.mutable_g(), graphs);
      for (onnx::GraphProto& sub : *attribute.mutable_graphs()) CollectGraphs(&sub, graphs);
    }
  }
}

// Initializers and tensor attributes (a Constant's value) of one graph.
void CollectTensors(onnx::GraphProto* graph, std::vector<onnx::TensorProto*>& tensors) {
  // Stays within this one graph and does not descend into subgraphs, so the tensors belong to the
  // same graph as the names passed along with them.
  for (onnx::TensorProto& t : *graph->mutable_initializer()) tensors.push_back(&t);
  for (onnx::NodeProto& node : *graph->mutable_node()) {
    for (onnx::AttributeProto& attribute : *node.mutable_attribute()) {
      if (attribute.has_t()) tensors.push_back(attribute.mutable_t());
      for (onnx::TensorProto& t : *attribute.mutable_tensors()) tensors.push_back(&t);
    }
  }
}

// Names a node of `graph` could read: inputs, initializers, node outputs.
std::vector<std::string> ValueNames(const onnx::GraphProto& graph) {
  // Duplicates are kept: a weight listed both as input and as initializer appears twice and is
  // picked twice as often.
  std::vector<std::string> names;
  for (const onnx::ValueInfoProto& v : graph.input()) names.push_back(v.name());
  for (const onnx::TensorProto& t : graph.initializer()) names.push_back(t.name());
  for (const onnx::NodeProto& node : graph.node()) {
    for (const std::string& out : node.output()) names.push_back(out);
  }
  return names;
}

std::string SomeName(Rng& rng, const std::vector<std::string>& names) {
  // With names at hand, one pick in six misses on purpose, split evenly between an empty name and
  // one that nothing is meant to define. An empty list always ends up here, which keeps the index
  // below valid.
  if (names.empty() || OneIn(rng, 6)) return OneIn(rng, 2) ? "" : "no_such_value";
  return names[Below(rng, names.size())];
}

// Only 100000 names exist, so a clash with an earlier one is possible but rare. Nothing here
// relies on the name being unique.
std::string FreshName(Rng& rng) { return "fz_" + std::to_string(rng() % 100000); }

// Byte mutations of one field (weights' raw bytes, a name).
void MutateBytes(std::string& bytes, size_t room) {
  // The field is copied because libFuzzer needs one writable block with spare space behind the
  // content. `room` is the most the field can grow: 20 bytes with room 16 can come back as up to
  // 36.
  std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
  buffer.resize(bytes.size() + room);
  const size_t size = LLVMFuzzerMutate(buffer.data(), bytes.size(), buffer.size());
  bytes.assign(reinterpret_cast<const char*>(buffer.data()), size);
}

// Changes one aspect of a weight and leaves the rest as it was, so dims, type and stored bytes
// stop agreeing. The ten cases are equally likely.
void MutateTensor(Rng& rng, onnx::TensorProto& t, const std::vector<std::string>& names) {
  switch (Below(rng, 10)) {
    case 0:
      // A scalar has no dimension to overwrite, so it always gains one. Other tensors gain one a
      // quarter of the time, and otherwise have an existing dimension replaced.
      if (t.dims_size() == 0 || OneIn(rng, 4)) {
        t.add_dims(Dimension(rng));
      } else {
        t.set_dims(static_cast<int>(Below(rng, t.dims_size())), Dimension(rng));
      }
      break;
    case 1:
      if (t.dims_size() > 0) t.mutable_dims()->RemoveLast();
      break;
    // The new length runs from 0 up to and including the old one, so the data is cut short,
    // emptied or, now and then, left alone.
    case 2: t.mutable_raw_data()->resize(Below(rng, t.raw_data().size() + 1)); break;
    // Appends 1 to 16 copies of a single random byte, leaving more data than the dims call for.
    case 3: t.mutable_raw_data()->append(1 + Below(rng, 16), static_cast<char>(rng())); break;
    case 4: MutateBytes(*t.mutable_raw_data(), 16); break;
    case 5: {
      // Typed values beside or instead of the raw bytes.
      if (OneIn(rng, 2)) t.clear_raw_data();
      // Up to eight values, each sent to a field picked at random whatever the tensor's data type,
      // so one tensor may hold float, int64 and int32 data together.
      const size_t count = Below(rng, 9);
      for (size_t k = 0; k < count; ++k) {
        switch (Below(rng, 3)) {
          case 0: t.add_float_data(Real(rng)); break;
          case 1: t.add_int64_data(Dimension(rng)); break;
          // The cast keeps the low 32 bits: 4294967297 is stored as 1.
          default: t.add_int32_data(static_cast<int32_t>(Dimension(rng))); break;
        }
      }
      break;
    }
    // The bytes stay as they are, so a new element width makes their length disagree with the
    // dims.
    case 6: t.set_data_type(static_cast<int32_t>(Below(rng, 24))); break;
    case 7: {
      // The raw bytes are not cleared, so a tensor can claim external storage and still hold its
      // data inline. Entries are appended, so a second hit leaves two locations.
      t.set_data_location(onnx::TensorProto::EXTERNAL);
      onnx::StringStringEntryProto* location = t.add_external_data();
      location->set_key("location");
      location->set_value(Pick(rng, kLocations));
      if (OneIn(rng, 2)) {
        onnx::StringStringEntryProto* length = t.add_external_data();
        length->set_key(OneIn(rng, 2) ? "length" : "offset");
        length->set_value(std::to_string(Dimension(rng)));
      }
      break;
    }
    // Mostly takes a name already used in the graph, so two values share it while the nodes that
    // read the old name lose their weight.
    case 8: t.set_name(SomeName(rng, names)); break;
    default:
      t.mutable_segment()->set_begin(Dimension(rng));
      t.mutable_segment()->set_end(Dimension(rng));
      break;
  }
}

void MutateValueInfo(Rng& rng, onnx::ValueInfoProto& v, const std::vector<std::string>& names) {
  // These two calls change the value before the switch does. The type is a oneof, so a sequence or
  // map type is replaced by an empty tensor type, and a missing shape becomes present with no
  // dimensions. Even the rename case has this effect.
  onnx::TypeProto_Tensor* tensor = v.mutable_type()->mutable_tensor_type();
  onnx::TensorShapeProto* shape = tensor->mutable_shape();
  switch (Below(rng, 7)) {
    case 0: tensor->set_elem_type(static_cast<int32_t>(Below(rng, 24))); break;
    case 1:
      if (shape->dim_size() > 0) {
        shape->mutable_dim(static_cast<int>(Below(rng, shape->dim_size())))->set_dim_value(Dimension(rng));
      }
      break;
    case 2:
      if (shape->dim_size() > 0) {
        onnx::TensorShapeProto_Dimension* d = shape->mutable_dim(static_cast<int>(Below(rng, shape->dim_size())));
        // A dimension holds either a number or a symbol, so setting the symbol drops the number.
        // Clear leaves neither, which declares the dimension unknown.
        if (OneIn(rng, 2)) {
          d->set_dim_param(OneIn(rng, 2) ? "batch" : "N");
        } else {
          d->Clear();
        }
      }
      break;
    case 3: shape->add_dim()->set_dim_value(Dimension(rng)); break;
    case 4:
      if (shape->dim_size() > 0) shape->mutable_dim()->RemoveLast();
      break;
    case 5:
      // Undoes what the lines above the switch made sure of: the value ends up with no shape, or
      // with no type at all.
      if (OneIn(rng, 2)) {
        tensor->clear_shape();
      } else {
        v.clear_type();
      }
      break;
    default: v.set_name(SomeName(rng, names)); break;
  }
}

void MutateAttribute(Rng& rng, onnx::AttributeProto& a, const std::vector<std::string>& names) {
  // Dispatches on the declared type, so the new value normally matches it; types without a case of
  // their own go to the default. Subgraphs are not edited from here, since MutateOnce reaches them
  // through CollectGraphs.
  switch (a.type()) {
    case onnx::AttributeProto::INT: a.set_i(Dimension(rng)); return;
    case onnx::AttributeProto::FLOAT: a.set_f(Real(rng)); return;
    case onnx::AttributeProto::STRING: a.set_s(Pick(rng, kStrings)); return;
    case onnx::AttributeProto::TENSOR: MutateTensor(rng, *a.mutable_t(), names); return;
    case onnx::AttributeProto::INTS:
      // An empty list always grows. Otherwise a third of the calls append, a sixth clear the list
      // (a quarter of the remaining two thirds) and half overwrite one entry.
      if (a.ints_size() == 0 || OneIn(rng, 3)) {
        a.add_ints(Dimension(rng));
      } else if (OneIn(rng, 4)) {
        a.clear_ints();
      } else {
        a.set_ints(static_cast<int>(Below(rng, a.ints_size())), Dimension(rng));
      }
      return;
    case onnx::AttributeProto::FLOATS: a.add_floats(Real(rng)); return;
    default:
      // A declared type that disagrees with the value held.
      a.set_type(static_cast<onnx::AttributeProto_AttributeType>(Below(rng, 15)));
      return;
  }
}

void AddAttribute(Rng& rng, onnx::NodeProto& node) {
  onnx::AttributeProto* a = node.add_attribute();
  // The name is drawn independently of the type and of the node's other attributes, so an `axis`
  // may hold a string or appear twice.
  a->set_name(Pick(rng, kAttributeNames));
  switch (Below(rng, 4)) {
    case 0:
      a->set_type(onnx::AttributeProto::INT);
      a->set_i(Dimension(rng));
      break;
    case 1:
      a->set_type(onnx::AttributeProto::INTS);
      // Zero to four entries; an empty list is a case of its own for a reader that indexes the
      // first one.
      for (size_t k = Below(rng, 5); k > 0; --k) a->add_ints(Dimension(rng));
      break;
    case 2:
      a->set_type(onnx::AttributeProto::FLOAT);
      a->set_f(Real(rng));
      break;
    default:
      a->set_type(onnx::AttributeProto::STRING);
      a->set_s(Pick(rng, kStrings));
      break;
  }
}

void MutateNode(Rng& rng, onnx::NodeProto& node, const std::vector<std::string>& names) {
  switch (Below(rng, 9)) {
    case 0:
      if (node.input_size() > 0) node.set_input(static_cast<int>(Below(rng, node.input_size())), SomeName(rng, names));
      break;
    case 1:
      // A node without inputs can only gain one; with inputs, removing and adding are equally
      // likely.
      if (node.input_size() > 0 && OneIn(rng, 2)) {
        node.mutable_input()->RemoveLast();
      } else {
        node.add_input(SomeName(rng, names));
      }
      break;
    case 2:
      if (node.output_size() > 0) {
        // A name from the graph can give one value two producers. A fresh name instead leaves the
        // readers of the old output with nothing to read.
        node.set_output(static_cast<int>(Below(rng, node.output_size())),
                        OneIn(rng, 2) ? SomeName(rng, names) : FreshName(rng));
      }
      break;
    // Inputs and attributes stay, so the new operator has to cope with those of the old one.
    case 3: node.set_op_type(Pick(rng, kOperators)); break;
    case 4:
      if (node.attribute_size() > 0) {
        MutateAttribute(rng, *node.mutable_attribute(static_cast<int>(Below(rng, node.attribute_size()))), names);
      }
      break;
    case 5: AddAttribute(rng, node); break;
    case 6:
      if (node.attribute_size() > 0) node.mutable_attribute()->RemoveLast();
      break;
    case 7: node.set_domain(Pick(rng, kDomains)); break;
    default: node.add_output(OneIn(rng, 2) ? FreshName(rng) : ""); break;
  }
}

// A new node over values of the graph; sometimes also a graph output.
void AddNode(Rng& rng, onnx::GraphProto& graph, const std::vector<std::string>& names) {
  onnx::NodeProto node;
  node.set_op_type(Pick(rng, kOperators));
  for (size_t k = 1 + Below(rng, 3); k > 0; --k) node.add_input(SomeName(rng, names));
  // Kept apart from the node because the Swap below empties the local message, and the name is
  // needed again for the graph output.
  const std::string out = FreshName(rng);
  node.add_output(out);
  if (OneIn(rng, 2)) AddAttribute(rng, node);
  // Drawn before the node is added; the + 1 allows the position after the last node.
  const int at = static_cast<int>(Below(rng, graph.node_size() + 1));
  graph.add_node()->Swap(&node);
  // Moves the new node from the end down to `at` and keeps the order of the others. With four old
  // nodes and at = 1, the swaps are 4-3, 3-2 and 2-1. It may end up ahead of the nodes that
  // produce its inputs, which breaks the topological order ONNX asks for.
  for (int k = graph.node_size() - 1; k > at; --k) graph.mutable_node()->SwapElements(k, k - 1);
  if (OneIn(rng, 2)) {
    onnx::ValueInfoProto* v = graph.add_output();
    // The size must exceed 1 because `v` is already in the list: with one output, output(0) would
    // be `v` itself. Without the copy, the output has a name but no type.
    if (graph.output_size() > 1 && OneIn(rng, 2)) *v = graph.output(0);
    v->set_name(out);
  }
}

void MutateGraph(Rng& rng, onnx::GraphProto& graph, const std::vector<std::string>& names) {
  const int nodes = graph.node_size();
  switch (Below(rng, 9)) {
    case 0:
      if (nodes > 0) {
        // Swapping with the last node makes removal cheap but also changes the order: with five
        // nodes and index 1 picked, node 4 moves into slot 1, perhaps ahead of what it reads.
        graph.mutable_node()->SwapElements(static_cast<int>(Below(rng, nodes)), nodes - 1);
        graph.mutable_node()->RemoveLast();
      }
      break;
    case 1:
      // The copy keeps its output names, so each of them is now produced twice. `nodes` was read
      // before the add, so the index cannot hit the new, empty node.
      if (nodes > 0) *graph.add_node() = graph.node(static_cast<int>(Below(rng, nodes)));
      break;
    case 2:
      if (nodes > 1) {
        graph.mutable_node()->SwapElements(static_cast<int>(Below(rng, nodes)), static_cast<int>(Below(rng, nodes)));
      }
      break;
    case 3: AddNode(rng, graph, names); break;
    case 4:
      if (graph.initializer_size() > 0) {
        graph.mutable_initializer()->SwapElements(static_cast<int>(Below(rng, graph.initializer_size())),
                                                  graph.initializer_size() - 1);
        // Nodes that read this weight keep its name, which now resolves to nothing unless
        // something else defines it.
        graph.mutable_initializer()->RemoveLast();
      }
      break;
    case 5:
      if (graph.initializer_size() > 0) {
        *graph.add_initializer() = graph.initializer(static_cast<int>(Below(rng, graph.initializer_size())));
      }
      break;
    case 6:
      if (graph.input_size() > 0 && OneIn(rng, 2)) {
        graph.mutable_input()->RemoveLast();
      } else if (graph.input_size() > 0) {
        *graph.add_input() = graph.input(0);
        // Without the fresh name this would be a duplicate input; with it, the model asks for an
        // extra input that its nodes normally do not read.
        graph.mutable_input(graph.input_size() - 1)->set_name(FreshName(rng));
      }
      break;
    case 7:
      // Removal needs more than one output, so this case never takes the last one. A single output
      // is always doubled.
      if (graph.output_size() > 1 && OneIn(rng, 2)) {
        graph.mutable_output()->RemoveLast();
      } else if (graph.output_size() > 0) {
        *graph.add_output() = graph.output(0);
        // The copy keeps the type and shape of the first output while naming another value, so
        // declaration and value may disagree.
        graph.mutable_output(graph.output_size() - 1)->set_name(SomeName(rng, names));
      }
      break;
    default:
      if (graph.initializer_size() > 0) {
        // The same weight again as a sparse tensor.
        onnx::SparseTensorProto* sparse = graph.add_sparse_initializer();
        // The dense weight stays in place and the copy brings its name along, so the name is
        // defined both as dense and as sparse.
        const onnx::TensorProto& dense = graph.initializer(static_cast<int>(Below(rng, graph.initializer_size())));
        *sparse->mutable_values() = dense;
        sparse->mutable_dims()->CopyFrom(dense.dims());
        sparse->mutable_indices()->set_data_type(onnx::TensorProto::INT64);
        // One dimension of size 0 declares no indices at all, whatever number of values was
        // copied.
        sparse->mutable_indices()->add_dims(0);
      }
      break;
  }
}

void MutateModel(Rng& rng, onnx::ModelProto& model) {
  switch (Below(rng, 4)) {
    case 0:
      if (model.opset_import_size() > 0) {
        // Versions 0 to 24 take in 0, which no opset uses, and old versions in which operators had
        // other attributes and inputs.
        model.mutable_opset_import(0)->set_version(static_cast<int64_t>(Below(rng, 25)));
      }
      break;
    case 1:
      if (OneIn(rng, 2)) {
        model.clear_opset_import();
      } else {
        // Added without looking for the same domain, so one domain can be imported twice with
        // different versions.
        onnx::OperatorSetIdProto* opset = model.add_opset_import();
        opset->set_domain(Pick(rng, kDomains));
        opset->set_version(static_cast<int64_t>(Below(rng, 25)));
      }
      break;
    case 2: model.set_ir_version(static_cast<int64_t>(Below(rng, 12))); break;
    default: {
      // A subgraph: an If whose branches read what the main graph holds.
      onnx::GraphProto* graph = model.mutable_graph();
      // Read before the If node is added, so its own output is not among the names it can pick.
      const std::vector<std::string> names = ValueNames(*graph);
      onnx::NodeProto* node = graph->add_node();
      node->set_op_type("If");
      node->add_input(SomeName(rng, names));
      const std::string out = FreshName(rng);
      node->add_output(out);
      // Each branch holds a single Identity node. Its input is a main graph name that the branch
      // does not define, so it resolves only if the reader also looks in the enclosing scope.
      for (const char* branch : {"then_branch", "else_branch"}) {
        onnx::AttributeProto* a = node->add_attribute();
        a->set_name(branch);
        a->set_type(onnx::AttributeProto::GRAPH);
        onnx::GraphProto* sub = a->mutable_g();
        sub->set_name(branch);
        onnx::NodeProto* inner = sub->add_node();
        inner->set_op_type("Identity");
        inner->add_input(SomeName(rng, names));
        inner->add_output(std::string(branch) + "_out");
        *sub->add_output() = graph->output_size() > 0 ? graph->output(0) : onnx::ValueInfoProto();
        // The copied output still has the main graph's name. It must be renamed to what the
        // Identity node produces, such as `then_branch_out`, or the branch would return a value it
        // never computes.
        sub->mutable_output(0)->set_name(std::string(branch) + "_out");
      }
      break;
    }
  }
}

void MutateOnce(Rng& rng, onnx::ModelProto& model) {
  // Collected anew on every call, because an earlier mutation may have removed or added graphs and
  // left old pointers dangling.
  std::vector<onnx::GraphProto*> graphs;
  CollectGraphs(model.mutable_graph(), graphs);
  onnx::GraphProto& graph = *graphs[Below(rng, graphs.size())];
  // Only the chosen graph's names: inside a subgraph, values of the enclosing graph are not
  // offered.
  const std::vector<std::string> names = ValueNames(graph);
  // Out of 20: tensors 6, declared inputs and outputs 3, nodes 6, graph structure 3, whole model
  // 2. If the chosen kind has nothing to act on, the call changes nothing.
  const size_t kind = Below(rng, 20);
  if (kind < 6) {
    std::vector<onnx::TensorProto*> tensors;
    CollectTensors(&graph, tensors);
    if (!tensors.empty()) MutateTensor(rng, *tensors[Below(rng, tensors.size())], names);
  } else if (kind < 9) {
    const int count = graph.input_size() + graph.output_size();
    if (count > 0) {
      // Inputs and outputs share one index range: with 3 inputs and 2 outputs, k = 4 means output
      // 1.
      const int k = static_cast<int>(Below(rng, count));
      MutateValueInfo(rng, k < graph.input_size() ? *graph.mutable_input(k)
                                                  : *graph.mutable_output(k - graph.input_size()),
                      names);
    }
  } else if (kind < 15) {
    if (graph.node_size() > 0) MutateNode(rng, *graph.mutable_node(static_cast<int>(Below(rng, graph.node_size()))), names);
  } else if (kind < 18) {
    MutateGraph(rng, graph, names);
  } else {
    // Works on the whole model, whichever graph was picked above.
    MutateModel(rng, model);
  }
}

// Returns 0 when the model does not serialize or does not fit, and in both cases leaves `data`
// untouched. The mutator depends on that to fall back to the original bytes.
size_t Store(const onnx::ModelProto& model, uint8_t* data, size_t max_size) {
  std::string bytes;
  if (!model.SerializeToString(&bytes) || bytes.size() > max_size) return 0;
  std::memcpy(data, bytes.data(), bytes.size());
  return bytes.size();
}

}  // namespace

// libFuzzer calls this in place of its own mutations. The choices made here follow from `seed`, so
// the same input and seed give the same structural changes.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  Rng rng(seed);
  onnx::ModelProto model;
  // The one-in-eight draw comes first, so those calls skip the cost of parsing.
  if (OneIn(rng, 8) || !model.ParseFromArray(data, static_cast<int>(size))) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  for (size_t k = 1 + Below(rng, 3); k > 0; --k) MutateOnce(rng, model);
  const size_t stored = Store(model, data, max_size);
  // A model that outgrew max_size is dropped, and the unchanged input gets a byte mutation
  // instead.
  return stored > 0 ? stored : LLVMFuzzerMutate(data, size, max_size);
}

// Crossing two models: a node of the second, with the initializers it reads,
// goes into the first. Bytes that do not parse are spliced as bytes.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t max_out_size, unsigned int seed) {
  Rng rng(seed);
  onnx::ModelProto first;
  onnx::ModelProto second;
  if (!first.ParseFromArray(data1, static_cast<int>(size1)) || !second.ParseFromArray(data2, static_cast<int>(size2)) ||
      second.graph().node_size() == 0) {
    // A head of the first input, then the end of the second, limited to the space left. With sizes
    // 10 and 6, max_out_size 12, head 8 and 2 bytes skipped, the tail is the last 4 bytes and the
    // result fills all 12.
    const size_t head = std::min(Below(rng, size1 + 1), max_out_size);
    const size_t tail = std::min(size2 - std::min(size2, Below(rng, size2 + 1)), max_out_size - head);
    std::memcpy(out, data1, head);
    std::memcpy(out + head, data2 + (size2 - tail), tail);
    return head + tail;
  }
  // The reference points into `second`, which is not changed below, so it stays valid until the
  // node is copied.
  const onnx::NodeProto& node = second.graph().node(static_cast<int>(Below(rng, second.graph().node_size())));
  for (const onnx::TensorProto& t : second.graph().initializer()) {
    for (const std::string& in : node.input()) {
      // The name is not looked up in the first model, so a weight of the same name there ends up
      // defined twice. Inputs that are not initializers of the second model are left to resolve in
      // the first, or not at all.
      if (t.name() == in) *first.mutable_graph()->add_initializer() = t;
    }
  }
  *first.mutable_graph()->add_node() = node;
  // Unlike the mutator there is no fallback: a merged model that does not fit yields 0 bytes.
  return Store(first, out, max_out_size);
}
