/*
 * Groups samples by building their Euclidean minimum spanning tree once and then cutting its
 * relatively long edges, so that the pieces left are the clusters. SetInputVertices builds the
 * tree and stores, per vertex, the average weight of its tree edges; GetClusters compares each
 * edge with those averages and labels the pieces. The tree stays unchanged by clustering, so
 * GetClusters can be repeated with other thresholds after one SetInputVertices. Before any input
 * the object holds zero vertices, and GetClusters returns 0.
 */
#include "MSTClustering.h"

#include "Heap.h"
#include "MSTClusterSize.h"
#include "muException.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

namespace
{

// Disjoint sets over the vertices; every set carries a label value that the
// merges decide, independent of which vertex is the set's root.
class LabelSets
{
public:
  explicit LabelSets(unsigned int n)
    : m_Parent(n)
    , m_Label(n)
  {
    for (unsigned int v = 0; v < n; ++v)
    {
      m_Parent[v] = v;
      m_Label[v] = v;
    }
  }

  // Two passes: the first walks up to the root, the second points every vertex on the path
  // directly at it, which shortens later lookups. A root is its own parent, which ends both loops.
  unsigned int Find(unsigned int v)
  {
    unsigned int root = v;
    while (m_Parent[root] != root)
    {
      root = m_Parent[root];
    }
    while (m_Parent[v] != root)
    {
      const unsigned int next = m_Parent[v];
      m_Parent[v] = root;
      v = next;
    }
    return root;
  }

  unsigned int LabelOf(unsigned int v) { return m_Label[this->Find(v)]; }

  // Joins the sets of a and b; the joined set keeps the label of a's set.
  void MergeInto(unsigned int a, unsigned int b)
  {
    const unsigned int ra = this->Find(a);
    const unsigned int rb = this->Find(b);
    if (ra != rb)
    {
      // The label is read at the root, so b's root must hang below a's; linking by set size
      // instead would change which label survives.
      m_Parent[rb] = ra;
    }
  }

private:
  std::vector<unsigned int> m_Parent;
  // Fixed after construction; only the entry of a set's current root counts.
  std::vector<unsigned int> m_Label;
};

} // namespace

MSTClustering::MSTClustering()
  : m_NumberOfVertices(0)
  , m_MSTEdges(nullptr)
  , m_NodeAverages(nullptr)
  , m_SortFlag(false)
{}

MSTClustering::~MSTClustering()
{
  this->ReleaseTree();
}

// Resetting the pointers and the count lets this run repeatedly, and before any tree exists, since
// delete[] accepts null.
void
MSTClustering::ReleaseTree()
{
  delete[] m_MSTEdges;
  delete[] m_NodeAverages;
  m_MSTEdges = nullptr;
  m_NodeAverages = nullptr;
  m_NumberOfVertices = 0;
}

void
MSTClustering::SetInputVertices(const DynArray<vnl_vector<float>> & samples)
{
  // The old tree goes first, so empty or rejected input leaves zero vertices rather than the
  // earlier result.
  this->ReleaseTree();
  const unsigned int numVertices = samples.GetSize();
  if (numVertices == 0)
  {
    return;
  }
  // The product is formed in 64 bits because it can exceed 32 while the pair count must fit the
  // heap's unsigned size. 92682 samples give 4294930221 pairs and pass; 92683 are rejected.
  const uint64_t numPairs = static_cast<uint64_t>(numVertices) * (numVertices - 1) / 2;
  if (numPairs >= UINT_MAX)
  {
    muExceptionMacro("MSTClustering: too many samples for the spanning tree: " << numVertices);
  }
  const vnl_vector<float> * x = samples.GetRawArray();
  const unsigned int        dim = x[0].size();
  for (unsigned int i = 1; i < numVertices; ++i)
  {
    if (x[i].size() != dim)
    {
      muExceptionMacro("MSTClustering: samples differ in length: " << x[i].size() << " != " << dim);
    }
  }

  m_NumberOfVertices = numVertices;
  m_MSTEdges = new MSTEdge[numVertices - 1];
  m_NodeAverages = new float[numVertices];

  Heap<MSTEdge> candidates;
  candidates.Allocate(static_cast<unsigned int>(numPairs));
  for (unsigned int i = 0; i < numVertices; ++i)
  {
    const float * xi = x[i].data_block();
    for (unsigned int j = i + 1; j < numVertices; ++j)
    {
      const float * xj = x[j].data_block();
      double        sum = 0.0;
      for (unsigned int k = 0; k < dim; ++k)
      {
        const double d = static_cast<double>(xi[k]) - static_cast<double>(xj[k]);
        sum += d * d;
      }
      MSTEdge edge;
      edge.FirstVertex = i;
      edge.SecondVertex = j;
      edge.Weight = static_cast<float>(std::sqrt(sum));
      candidates.Insert(edge);
    }
  }

  // Kruskal: the lightest edge between two components joins them.
  std::vector<unsigned int> component(numVertices);
  for (unsigned int v = 0; v < numVertices; ++v)
  {
    component[v] = v;
  }
  unsigned int numEdges = 0;
  while (numEdges < numVertices - 1 && candidates.GetSize() > 0)
  {
    const MSTEdge      edge = candidates.ExtractMinimum();
    const unsigned int ca = component[edge.FirstVertex];
    const unsigned int cb = component[edge.SecondVertex];
    // Both ends are already connected, so this edge would close a cycle.
    if (ca == cb)
    {
      continue;
    }
    // Relabelling scans all vertices, but only for the V-1 accepted edges, so its cost grows like
    // the number of pairs.
    for (unsigned int v = 0; v < numVertices; ++v)
    {
      if (component[v] == cb)
      {
        component[v] = ca;
      }
    }
    m_MSTEdges[numEdges++] = edge;
  }

  if (numEdges != numVertices - 1)
  {
    std::cerr << "MST construction failed, E != (V-1)" << std::endl;
    this->ReleaseTree();
    throw "MST construction failed, E != (V-1)";
  }

  std::vector<double>       sums(numVertices, 0.0);
  std::vector<unsigned int> counts(numVertices, 0);
  for (unsigned int e = 0; e < numEdges; ++e)
  {
    const MSTEdge & edge = m_MSTEdges[e];
    sums[edge.FirstVertex] += edge.Weight;
    sums[edge.SecondVertex] += edge.Weight;
    ++counts[edge.FirstVertex];
    ++counts[edge.SecondVertex];
  }
  for (unsigned int v = 0; v < numVertices; ++v)
  {
    // A count of zero occurs only for a single sample, whose tree has no edges.
    m_NodeAverages[v] = counts[v] > 0 ? static_cast<float>(sums[v] / counts[v]) : 0.0f;
  }
}

// labels needs room for one entry per vertex. T scales the average edge weight at each end. When
// nothing is cut, including for zero or one vertex, the result is 0 and labels is left unwritten.
unsigned int
MSTClustering::GetClusters(unsigned int * labels, float T)
{
  const unsigned int numVertices = m_NumberOfVertices;
  const unsigned int numEdges = numVertices > 0 ? numVertices - 1 : 0;

  // An edge is cut when it is longer than the threshold at either end.
  std::vector<bool> intact(numEdges, true);
  unsigned int      numBroken = 0;
  for (unsigned int e = 0; e < numEdges; ++e)
  {
    const MSTEdge & edge = m_MSTEdges[e];
    const float     t1 = static_cast<float>(T * m_NodeAverages[edge.FirstVertex]);
    const float     t2 = static_cast<float>(T * m_NodeAverages[edge.SecondVertex]);
    // Either end suffices. In a chain 0-1-2-3 with weights 1, 1, 5 the averages are 1, 1, 3, 5;
    // with T = 1.5 the last edge is cut because 5 > 4.5 at vertex 2, although vertex 3 would allow
    // 7.5.
    if (edge.Weight > t1 || edge.Weight > t2)
    {
      intact[e] = false;
      ++numBroken;
    }
  }
  if (numBroken == 0)
  {
    std::cerr << "No edges broken" << std::endl;
    return 0;
  }

  // Intact edges per vertex, in edge order.
  std::vector<unsigned int> first(numVertices + 1, 0);
  for (unsigned int e = 0; e < numEdges; ++e)
  {
    if (intact[e])
    {
      ++first[m_MSTEdges[e].FirstVertex + 1];
      ++first[m_MSTEdges[e].SecondVertex + 1];
    }
  }
  for (unsigned int v = 0; v < numVertices; ++v)
  {
    // Running sums turn the counts into offsets: the neighbours of v occupy first[v] up to, but
    // not including, first[v + 1].
    first[v + 1] += first[v];
  }
  std::vector<unsigned int> neighbours(first[numVertices]);
  // Write cursors, kept apart so that first still marks the ranges afterwards.
  std::vector<unsigned int> fill(first.begin(), first.end() - 1);
  for (unsigned int e = 0; e < numEdges; ++e)
  {
    if (intact[e])
    {
      const unsigned int a = m_MSTEdges[e].FirstVertex;
      const unsigned int b = m_MSTEdges[e].SecondVertex;
      neighbours[fill[a]++] = b;
      neighbours[fill[b]++] = a;
    }
  }

  // Every vertex in turn pulls the pieces of its intact neighbours into its
  // own label.
  LabelSets sets(numVertices);
  // The visiting order decides the surviving label, which need not be the smallest index. With
  // edges 0-2 and 1-2, vertex 0 pulls in 2 under label 0, then vertex 1 pulls both under label 1.
  for (unsigned int j = 0; j < numVertices; ++j)
  {
    for (unsigned int k = first[j]; k < first[j + 1]; ++k)
    {
      const unsigned int other = neighbours[k];
      if (sets.LabelOf(other) != sets.LabelOf(j))
      {
        sets.MergeInto(j, other);
      }
    }
  }
  for (unsigned int v = 0; v < numVertices; ++v)
  {
    labels[v] = sets.LabelOf(v);
  }

  if (!m_SortFlag)
  {
    // Cutting k edges of a tree leaves k + 1 pieces. Without sorting, the labels are vertex
    // indices and can have gaps.
    return numBroken + 1;
  }

  std::vector<unsigned int> counts(numVertices, 0);
  for (unsigned int v = 0; v < numVertices; ++v)
  {
    // Labels are vertex indices here, so numVertices counters are enough.
    ++counts[labels[v]];
  }
  Heap<MSTClusterSize> bySize;
  for (unsigned int l = 0; l < numVertices; ++l)
  {
    if (counts[l] > 0)
    {
      MSTClusterSize record;
      record.Label = l;
      record.Count = counts[l];
      bySize.Insert(record);
    }
  }
  std::vector<unsigned int> renumbered(numVertices, 0);
  // Extraction order becomes the new label: 0 for the largest cluster, then upwards without gaps.
  // Labels 0, 0, 0, 3 become 0, 0, 0, 1.
  for (unsigned int k = 0; bySize.GetSize() > 0; ++k)
  {
    renumbered[bySize.ExtractMinimum().Label] = k;
  }
  for (unsigned int v = 0; v < numVertices; ++v)
  {
    labels[v] = renumbered[labels[v]];
  }
  return numBroken + 1;
}
