// The codec's state records and the records passed between its stages.
#pragma once

#include <stdint.h>

#include "g729.h"

#define G729_ORDER 10
#define G729_FRAME 80
#define G729_SUBFRAME 40
#define G729_PITCH_MAX 143
#define G729_INTERPOLATION 11
#define G729_EXC_HISTORY (G729_PITCH_MAX + G729_INTERPOLATION)

// Frame kinds inside the codec (they differ from the type bytes).
#define G729_KIND_UNTRANSMITTED 0
#define G729_KIND_SPEECH 1
#define G729_KIND_SID 2

// The encoder's output: the frame kind, then the eleven speech parameters or the four SID
// parameters (and a zero fifth slot).
typedef struct G729Parameters {
  int16_t kind;
  int16_t prm[11];
} G729Parameters;

// The decoder's input: bad-frame flag, frame kind, then the parameters; the parity slot of
// a speech frame holds the parity check's result (1 = wrong).
typedef struct G729DecodeParameters {
  int16_t badFrame;
  int16_t kind;
  int16_t prm[11];
} G729DecodeParameters;

// Memory of a second-order high-pass: the two previous inputs and outputs.
typedef struct G729HighPassMemory {
  int16_t x1, x2;
  int32_t y1, y2;
} G729HighPassMemory;

struct G729EncoderState {
  int32_t status;
  // The 240-sample analysis window, shifted by one frame every frame: oldest block,
  // middle block, newest block. The frame coded is samples 120..199, the look-ahead 200..239.
  int16_t speech[3 * G729_FRAME];
  int16_t weightedSpeech[G729_PITCH_MAX + G729_FRAME];
  int16_t excitation[G729_EXC_HISTORY + G729_FRAME];
  int16_t lspPrev[G729_ORDER], lspCur[G729_ORDER];
  int16_t lspPrevQ[G729_ORDER], lspCurQ[G729_ORDER];
  int16_t weightMemory[G729_ORDER];
  int16_t target[G729_SUBFRAME];
  int16_t zeroMemory[G729_ORDER];
  int16_t adaptiveFiltered[G729_SUBFRAME];
  int16_t sharp;
  int16_t pastVad, ppastVad;
  int16_t cngSeed;
  int16_t lspSid[G729_ORDER];
  int16_t pastCoeff[G729_ORDER + 1], refCoeff[G729_ORDER + 1];
  int16_t refCoeffShift;
  int16_t acf[2][G729_ORDER + 1], acfShift[2];
  int16_t sumAcf[3][G729_ORDER + 1], sumAcfShift[3];
  int16_t energy[2], energyShift[2];
  int16_t acfFrameCount;
  int16_t curGain;
  int16_t energyCount;
  int16_t sidGain;
  int16_t filterChanged;
  int16_t prevSidEnergy;
  int16_t sidFrameCount;
  int16_t meanLsf[G729_ORDER];
  int16_t minBuffer[16];
  int16_t prevMin, nextMin, minEnergy;
  int16_t meanEnergy, meanFullEnergy, meanLowEnergy, meanZeroCross;
  int16_t prevEnergy;
  int16_t silenceCount, updateCount, extendCount;
  int16_t extendFlag;
  int16_t lowEnergyCount;
  int16_t hangoverCount;
  int16_t voiceFlag;
  G729HighPassMemory preFilterMemory;
  int16_t pastQuantEnergy[4];
  int32_t excitationError[4];
  uint16_t frameCount;
  uint16_t packerBits, packerCount;
  // Ring of the last four quantised LSF residuals; lsfPredictorHead is the newest row.
  int16_t lsfPredictorMemory[4][G729_ORDER];
  int16_t lsfPredictorHead;
};

struct G729DecoderState {
  int32_t status;
  int16_t excitation[G729_EXC_HISTORY + G729_FRAME];
  int16_t lspPrev[G729_ORDER];
  int16_t sharp;
  int16_t prevLag;
  int16_t gainCode, gainPitch;
  int16_t erasureSeed;
  int16_t pastFrameKind;
  int16_t cngSeed;
  int16_t sidEnergy, sidEnergyShift;
  int16_t curGain;
  int16_t sidGain;
  G729HighPassMemory postFilterMemory;
  int16_t prevMaMode;
  int16_t residual[G729_PITCH_MAX + G729_SUBFRAME], scaledResidual[G729_PITCH_MAX + G729_SUBFRAME];
  int16_t postSynthMemory[G729_ORDER];
  int16_t postSynth[G729_FRAME];
  int16_t preemphasisMemory;
  int16_t agcGain;
  int16_t pastQuantEnergy[4];
  int16_t synthesis[G729_ORDER + G729_FRAME];
  uint8_t readerCount, readerBits;
  int16_t lsfPredictorMemory[4][G729_ORDER];
  int16_t lsfPredictorHead;
  int16_t lspSid[G729_ORDER];
  int16_t lsfLastGood[G729_ORDER];
  // Synthesis overflow passes since init (a check for tests).
  uint32_t overflowRescales;
};
