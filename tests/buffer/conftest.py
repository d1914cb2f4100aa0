import os
import sys

# The pattern helpers of the hierarchy tests serve here too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hierarchy"))
