#ifndef MSTClustering_h
#define MSTClustering_h

#include "DynArray.h"
#include "MSTEdge.h"

#include <vnl/vnl_vector.h>

// Clustering by cutting the Euclidean minimum spanning tree of the samples:
// an edge is cut when it is longer than T times the mean length of the tree
// edges at either of its ends; the remaining pieces are the clusters.
class MSTClustering
{
public:
  MSTClustering();
  ~MSTClustering();

  MSTClustering(const MSTClustering &) = delete;
  MSTClustering & operator=(const MSTClustering &) = delete;

  // Builds the tree of the samples (vertex i is sample i), replacing any
  // previous one. Throws the text "MST construction failed, E != (V-1)" if
  // the tree does not come out with V - 1 edges.
  void SetInputVertices(const DynArray<vnl_vector<float>> & samples);

  // Writes one label per vertex into labels (V entries) and returns the
  // number of clusters; returns 0 and leaves labels untouched when no edge
  // is cut. With the sort flag the labels are 0, 1, ... by decreasing
  // cluster size; otherwise each label is the number of one member vertex.
  unsigned int GetClusters(unsigned int * labels, float T);

  void SetSortFlag(bool flag) { m_SortFlag = flag; }
  bool GetSortFlag() const { return m_SortFlag; }

  unsigned int    GetNumberOfVertices() const { return m_NumberOfVertices; }
  // The V - 1 tree edges in the order they were accepted (null when empty).
  const MSTEdge * GetMSTEdges() const { return m_MSTEdges; }
  // Mean weight of the tree edges at each vertex (null when empty).
  const float * GetNodeAverages() const { return m_NodeAverages; }

private:
  void ReleaseTree();

  unsigned int m_NumberOfVertices;
  MSTEdge *    m_MSTEdges;
  float *      m_NodeAverages;

public:
  bool m_SortFlag;
};

#endif
