/*
 * Checks a minimum spanning tree over sample vectors and the clusters left after cutting its long
 * edges. SetInputVertices builds the tree, with its edges and the average edge weight at each
 * vertex; GetClusters then compares edges with T times such an average and writes one label per
 * vertex into the caller's array. The sort flag decides between labels ordered by cluster size and
 * labels that are vertex indices.
 */
#include "MSTClustering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

DynArray<vnl_vector<float>>
OneChannelSamples(const std::vector<float> & values)
{
  DynArray<vnl_vector<float>> samples;
  for (float v : values)
  {
    samples.Append(vnl_vector<float>(1, v));
  }
  return samples;
}

} // namespace

TEST(MSTClustering, TreeOfSamplesOnALine)
{
  MSTClustering mst;
  mst.SetInputVertices(OneChannelSamples({ 0, 1, 2, 3, 10, 11, 12 }));
  ASSERT_EQ(mst.GetNumberOfVertices(), 7U);

  // Six edges between neighbours; the edge of weight 7 is the last one.
  float total = 0.0f;
  for (unsigned int e = 0; e < 6; ++e)
  {
    const MSTEdge & edge = mst.GetMSTEdges()[e];
    // The two ends of an edge may be stored either way round, so they are ordered before the
    // comparison.
    const unsigned int lo = std::min(edge.FirstVertex, edge.SecondVertex);
    const unsigned int hi = std::max(edge.FirstVertex, edge.SecondVertex);
    EXPECT_EQ(hi, lo + 1);
    EXPECT_EQ(edge.Weight, lo == 3 ? 7.0f : 1.0f);
    total += edge.Weight;
  }
  EXPECT_EQ(mst.GetMSTEdges()[5].Weight, 7.0f);
  EXPECT_EQ(total, 12.0f);
  // Vertices 3 and 4 each touch an edge of weight 1 and the edge of weight 7, which averages to 4.
  const float averages[7] = { 1, 1, 1, 4, 4, 1, 1 };
  for (unsigned int v = 0; v < 7; ++v)
  {
    EXPECT_EQ(mst.GetNodeAverages()[v], averages[v]) << "vertex " << v;
  }
}

TEST(MSTClustering, Clusters)
{
  struct Case
  {
    const char *              name;
    std::vector<float>        values;
    // Factor on the average: the edge of weight 7 is cut for 1.5 * 4 = 6 but not for 2 * 4 = 8.
    // Equality does not cut, as the two samples with factor 1 show.
    float                     T;
    bool                      sort;
    unsigned int              clusters;
    // Sorted labels give 0 to the larger cluster; unsorted ones here equal the lowest vertex index
    // in the cluster.
    std::vector<unsigned int> labels; // empty: untouched
  };
  const Case cases[] = {
    { "line, nothing cut", { 0, 1, 2, 3, 10, 11, 12 }, 2.0f, true, 0, {} },
    { "line, sorted", { 0, 1, 2, 3, 10, 11, 12 }, 1.5f, true, 2, { 0, 0, 0, 0, 1, 1, 1 } },
    { "line, vertex labels", { 0, 1, 2, 3, 10, 11, 12 }, 1.5f, false, 2, { 0, 0, 0, 0, 4, 4, 4 } },
    { "shuffled, sorted", { 10, 11, 0, 1, 2, 3, 12 }, 1.5f, true, 2, { 1, 1, 0, 0, 0, 0, 1 } },
    { "shuffled, vertex labels", { 10, 11, 0, 1, 2, 3, 12 }, 1.5f, false, 2, { 0, 0, 2, 2, 2, 2, 0 } },
    { "two samples, cut", { 5, 8 }, 0.5f, true, 2, { 0, 1 } },
    { "two samples, not cut", { 5, 8 }, 1.0f, true, 0, {} },
    { "one sample", { 5 }, 0.5f, true, 0, {} },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    MSTClustering mst;
    mst.SetSortFlag(c.sort);
    mst.SetInputVertices(OneChannelSamples(c.values));
    // The filler 999 is not a label in these cases, so it reveals any write when nothing is cut.
    std::vector<unsigned int> labels(c.values.size(), 999U);
    testing::internal::CaptureStderr();
    const unsigned int clusters = mst.GetClusters(labels.data(), c.T);
    const std::string  err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(clusters, c.clusters);
    if (c.labels.empty())
    {
      EXPECT_EQ(err, "No edges broken\n");
      EXPECT_EQ(labels, std::vector<unsigned int>(c.values.size(), 999U));
    }
    else
    {
      EXPECT_EQ(err, "");
      EXPECT_EQ(labels, c.labels);
    }
  }
}

TEST(MSTClustering, RebuildReplacesTree)
{
  MSTClustering mst;
  mst.m_SortFlag = true;
  mst.SetInputVertices(OneChannelSamples({ 0, 1, 2, 3, 10, 11, 12 }));
  DynArray<vnl_vector<float>> samples;
  const float                 points[5][2] = { { 0, 0 }, { 0, 1 }, { 20, 20 }, { 20, 21 }, { 21, 21 } };
  for (const auto & p : points)
  {
    samples.Append(vnl_vector<float>(p, 2));
  }
  // The second call has fewer vertices and two channels, so leftovers of the first tree would show
  // in the count or the labels.
  mst.SetInputVertices(samples);
  ASSERT_EQ(mst.GetNumberOfVertices(), 5U);
  std::vector<unsigned int> labels(5);
  // The joining edge weighs about 27.6 and both its ends average about 14.3, so it exceeds 1.5 *
  // 14.3 = 21.4 and is cut.
  EXPECT_EQ(mst.GetClusters(labels.data(), 1.5f), 2U);
  EXPECT_EQ(labels, (std::vector<unsigned int>{ 1, 1, 0, 0, 0 }));
}
