"""Test kit: small real ONNX models, encrypted model files and a model server."""
